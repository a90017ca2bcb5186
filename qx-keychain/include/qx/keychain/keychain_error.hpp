#pragma once

#include <cstdint>
#include <string>

namespace qx::keychain {

// Why a key-store operation failed. `message` is a clear text for the user and the
// log; it never holds the secret.
//
//   KeychainError::unavailable("no Secret Service on the session bus").message
//       // "keychain unavailable: no Secret Service on the session bus"
struct KeychainError {
    enum class Kind : std::uint8_t {
        Unavailable,  // no key store to talk to (no session bus, no Secret Service)
        Failed,       // the store answered with an error (locked, refused, unreadable item)
    };

    Kind kind = Kind::Failed;
    std::string message;

    // "keychain unavailable" or "keychain unavailable: {detail}".
    [[nodiscard]] static KeychainError unavailable(const std::string& detail = {}) {
        return {Kind::Unavailable, detail.empty() ? "keychain unavailable" : "keychain unavailable: " + detail};
    }
    // "keychain error: {detail}".
    [[nodiscard]] static KeychainError failed(const std::string& detail) {
        return {Kind::Failed, "keychain error: " + detail};
    }

    friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

}  // namespace qx::keychain
