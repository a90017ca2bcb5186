#pragma once

// A store of secrets addressed by a service and an account, such as the desktop's
// Secret Service. Callers name their items with the application's identifier as the
// service and a short key as the account:
//
//     auto store = std::make_shared<qx::keychain::SecretServiceKeyStore>();
//     if (auto r = store->write("io.orvandelle.desktop", "openai.apiKey", qx::Secret("sk-1")); !r)
//         qx::log::warn("qx_desktop_lib", "keychain write failed", {{"error", r.error().message}});
//     auto v = store->read("io.orvandelle.desktop", "openai.apiKey");  // Secret, none or error
//
// Implementations: SecretServiceKeyStore (libsecret) and MemoryKeyStore (process memory,
// for tests and for callers that fall back to memory when there is no Secret Service).
// There is deliberately no plaintext-file store. Every operation may block the calling
// thread; all may be called from any thread at the same time.

#include <expected>
#include <optional>
#include <string_view>

#include "qx/keychain/keychain_error.hpp"
#include "qx/secret.hpp"

namespace qx::keychain {

// The service name of every item the application keeps in the key store (its identifier).
inline constexpr std::string_view kAppService = "io.orvandelle.desktop";

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // Whether the store can be reached now.
    [[nodiscard]] virtual bool available() const = 0;

    // The item's secret; none when there is no such item.
    [[nodiscard]] virtual std::expected<std::optional<Secret>, KeychainError> read(std::string_view service,
                                                                                   std::string_view account) = 0;

    // Creates the item or replaces its secret.
    virtual std::expected<void, KeychainError> write(std::string_view service, std::string_view account,
                                                     const Secret& secret) = 0;

    // Deletes the item; deleting a missing item succeeds.
    virtual std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace qx::keychain
