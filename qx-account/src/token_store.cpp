#include "qx/account/token_store.hpp"

#include "qx/keychain/key_store.hpp"
#include "qx/log.hpp"

namespace qx::account {
namespace {

constexpr std::string_view kTarget = "qx_account::account";

// The store when it can be reached; logs "keychain unavailable" otherwise.
keychain::KeyStore* reachable(keychain::KeyStore* keys, const keychain::KeychainError* error) {
    if (keys == nullptr) {
        log::warn(kTarget, "keychain unavailable", {{"error", log::Display{"no key store"}}});
        return nullptr;
    }
    if (error != nullptr && error->kind == keychain::KeychainError::Kind::Unavailable) {
        log::warn(kTarget, "keychain unavailable", {{"error", log::Display{error->message}}});
        return nullptr;
    }
    return keys;
}

}  // namespace

std::expected<std::optional<Secret>, std::string> read_stored_token(keychain::KeyStore* keys) {
    if (reachable(keys, nullptr) == nullptr) return std::nullopt;
    auto read = keys->read(kKeychainService, kTokenAccount);
    if (read) return std::move(*read);
    if (reachable(keys, &read.error()) == nullptr) return std::nullopt;
    // The store is there but did not give the token (a locked keyring whose prompt was
    // dismissed): a token may well be stored, so this is not "signed out".
    log::warn(kTarget, "could not load the sign-in token", {{"error", log::Display{read.error().message}}});
    return std::unexpected(read.error().message);
}

std::optional<Secret> load_stored_token(keychain::KeyStore* keys) {
    auto read = read_stored_token(keys);
    return read ? std::move(*read) : std::nullopt;
}

bool save_stored_token(keychain::KeyStore* keys, const Secret& token) {
    if (reachable(keys, nullptr) == nullptr) return false;
    auto written = keys->write(kKeychainService, kTokenAccount, token);
    if (!written) {
        reachable(keys, &written.error());
        return false;
    }
    return true;
}

TokenRemoval delete_stored_token(keychain::KeyStore* keys) {
    // Without any key store nothing was ever stored. A store that cannot be reached now
    // (not on the bus, not activatable) may well hold the token: it has removed nothing.
    if (keys == nullptr) {
        (void)reachable(keys, nullptr);
        return TokenRemoval::removed;
    }
    auto removed = keys->remove(kKeychainService, kTokenAccount);
    if (removed) return TokenRemoval::removed;
    if (reachable(keys, &removed.error()) == nullptr) return TokenRemoval::unreachable;
    log::warn(kTarget, "keychain delete", {{"error", log::Display{removed.error().message}}});
    return TokenRemoval::failed;
}

}  // namespace qx::account
