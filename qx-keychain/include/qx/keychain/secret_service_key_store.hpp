#pragma once

// The desktop's Secret Service (GNOME Keyring, KWallet's bridge, …) through libsecret.
// An item carries the attributes `service` and `account`; new items go to the default
// collection. When no Secret Service can be reached (no session bus, nothing owning or
// activating org.freedesktop.secrets) every operation fails with a KeychainError of
// kind Unavailable: secrets are never written anywhere else.
//
//     SecretServiceKeyStore store;
//     store.write("io.orvandelle.desktop", "account.token", qx::Secret(token));
//
// Calls block on D-Bus (an activation may take seconds); keep them off the UI thread
// where that matters.

#include "qx/keychain/key_store.hpp"

namespace qx::keychain {

class SecretServiceKeyStore final : public KeyStore {
public:
    // Whether the session bus is reachable and org.freedesktop.secrets is owned or can
    // be activated on it.
    [[nodiscard]] bool available() const override;
    [[nodiscard]] std::expected<std::optional<Secret>, KeychainError> read(std::string_view service,
                                                                           std::string_view account) override;
    std::expected<void, KeychainError> write(std::string_view service, std::string_view account,
                                             const Secret& secret) override;
    std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;
};

}  // namespace qx::keychain
