#pragma once

// The shared state behind every copy of an Account handle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "qx/account/account.hpp"
#include "qx/log_throttle.hpp"

namespace qx::account {

struct Account::Inner {
    // As given at construction (with the clock filled in); never changed.
    AccountOptions config;

    // Serialises publications from the change to the emit, so that the windows receive
    // the states in the order they were made. Taken before state_mutex; held across the
    // emit, which only hands the event on, never across a wait.
    mutable std::mutex publish_mutex;
    mutable std::mutex state_mutex;
    AccountState state;  // guarded by state_mutex
    mutable std::mutex pending_mutex;
    std::optional<PendingSignIn> pending;  // guarded by pending_mutex
    // Raised by every set_pending (a new attempt, a cancel): an outcome of an attempt
    // whose number is no longer this one's changes nothing.
    std::uint64_t attempt = 0;  // guarded by pending_mutex
    mutable std::mutex token_mutex;
    std::optional<Secret> token;  // guarded by token_mutex
    // Raised under token_mutex with every change of the token; read without the lock
    // inside a publication to fence off outcomes for an older token.
    std::atomic<std::uint64_t> token_generation{0};
    // Runs the saves and deletions of the stored token one at a time, in order, on the
    // blocking pool (loads run beside them).
    boost::asio::any_io_executor key_store_queue;
    mutable std::mutex reload_mutex;
    GlossaryReload reload;  // guarded by reload_mutex
    LiveSessionEnd session_end;  // guarded by reload_mutex
    // The log lines of refused deep links: at most one a second.
    log::Throttle refused_links{std::chrono::seconds(1)};
};

}  // namespace qx::account
