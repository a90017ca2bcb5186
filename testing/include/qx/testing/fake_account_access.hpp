#pragma once

// An AccountAccess for tests: answers the user id it was given (none: signed out).

#include <mutex>
#include <optional>
#include <string>

#include "qx/engine/account_access.hpp"

namespace qx::testing {

class FakeAccountAccess final : public engine::AccountAccess {
public:
    explicit FakeAccountAccess(std::optional<std::string> user_id = std::nullopt) : user_id_(std::move(user_id)) {}

    void set_user_id(std::optional<std::string> user_id) {
        std::lock_guard lock(mutex_);
        user_id_ = std::move(user_id);
    }

    [[nodiscard]] std::optional<std::string> user_id() const override {
        std::lock_guard lock(mutex_);
        return user_id_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> user_id_;  // guarded by mutex_
};

}  // namespace qx::testing
