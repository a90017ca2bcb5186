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

std::optional<Secret> load_stored_token(keychain::KeyStore* keys) {
    if (reachable(keys, nullptr) == nullptr) return std::nullopt;
    auto read = keys->read(kKeychainService, kTokenAccount);
    if (!read) {
        reachable(keys, &read.error());
        return std::nullopt;
    }
    return std::move(*read);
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

void delete_stored_token(keychain::KeyStore* keys) {
    if (reachable(keys, nullptr) == nullptr) return;
    auto removed = keys->remove(kKeychainService, kTokenAccount);
    if (!removed && reachable(keys, &removed.error()) != nullptr) {
        log::warn(kTarget, "keychain delete", {{"error", log::Display{removed.error().message}}});
    }
}

}  // namespace qx::account
