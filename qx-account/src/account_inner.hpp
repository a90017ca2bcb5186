#pragma once

// The shared state behind every copy of an Account handle.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qx/account/account.hpp"

namespace qx::account {

struct Account::Inner {
    std::string site;
    std::string device_id;
    std::optional<net::HttpClient> client;
    std::shared_ptr<WindowEvents> events;
    std::shared_ptr<UrlOpener> opener;
    std::shared_ptr<keychain::KeyStore> keys;
    boost::asio::any_io_executor executor;
    rt::RuntimeClock* clock = nullptr;

    mutable std::mutex state_mutex;
    AccountState state;  // guarded by state_mutex
    mutable std::mutex pending_mutex;
    std::optional<PendingSignIn> pending;  // guarded by pending_mutex
    mutable std::mutex token_mutex;
    std::optional<Secret> token;  // guarded by token_mutex
    mutable std::mutex reload_mutex;
    GlossaryReload reload;  // guarded by reload_mutex
};

}  // namespace qx::account
