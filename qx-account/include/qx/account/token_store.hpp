#pragma once

// The sign-in token in the key store: service "io.orvandelle.desktop" (the
// application's identifier), account "account.token". These calls block (the Secret
// Service is on D-Bus); the account service runs them on the blocking pool.
//
// A key store that cannot be reached (null, or no Secret Service) is logged as the
// warning "keychain unavailable" and behaves as one that holds nothing and accepts
// nothing: the token then lives in memory for this run only, never in a file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qx/keychain/key_store.hpp"
#include "qx/secret.hpp"

namespace qx::keychain {
class KeyStore;
}

namespace qx::account {

// The key-store service of every item the application keeps.
inline constexpr std::string_view kKeychainService = keychain::kAppService;
// The key-store account of the sign-in token.
inline constexpr std::string_view kTokenAccount = "account.token";

// The stored token; none when there is none or the store cannot be reached. A store
// that is there but does not give it (a locked keyring whose prompt was dismissed) is
// the warning "could not load the sign-in token" and the failure's text.
[[nodiscard]] std::expected<std::optional<Secret>, std::string> read_stored_token(keychain::KeyStore* keys);
// The same with a failure read as none (still logged).
[[nodiscard]] std::optional<Secret> load_stored_token(keychain::KeyStore* keys);
// Creates or replaces the stored token; whether it was stored (the caller logs a
// failure).
[[nodiscard]] bool save_stored_token(keychain::KeyStore* keys, const Secret& token);
// How a deletion of the stored token ended.
enum class TokenRemoval : std::uint8_t {
    removed,      // none is left: deleted, never there, or no key store at all
    unreachable,  // the store cannot be reached now (not on the bus, not activatable)
    failed,       // the store is there and kept it (a locked item that stays locked)
};
// Deletes the stored token. A store that cannot be reached is the warning "keychain
// unavailable"; any other failure is the warning "keychain delete".
TokenRemoval delete_stored_token(keychain::KeyStore* keys);

}  // namespace qx::account
