#pragma once

// The shared state behind every copy of an Account handle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qx/account/account.hpp"

namespace qx::account {

struct Account::Inner {
    // As given at construction (with the clock filled in); never changed.
    AccountOptions config;

    mutable std::mutex state_mutex;
    AccountState state;  // guarded by state_mutex
    mutable std::mutex pending_mutex;
    std::optional<PendingSignIn> pending;  // guarded by pending_mutex
    mutable std::mutex token_mutex;
    std::optional<Secret> token;  // guarded by token_mutex
    // Raised under token_mutex with every change of the token; read without the lock
    // inside a publication to fence off outcomes for an older token.
    std::atomic<std::uint64_t> token_generation{0};
    mutable std::mutex reload_mutex;
    GlossaryReload reload;  // guarded by reload_mutex
};

}  // namespace qx::account
