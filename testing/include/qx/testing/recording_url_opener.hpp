#pragma once

// A UrlOpener for tests: records the URLs it is asked to open, or refuses them.
//
//     auto opener = std::make_shared<qx::testing::RecordingUrlOpener>();
//     opener->refuse("no default browser");

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/account/url_opener.hpp"

namespace qx::testing {

class RecordingUrlOpener final : public account::UrlOpener {
public:
    // Records the URL, refused or not; fails while a refusal is set.
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
        if (refusal_) return std::unexpected(*refusal_);
        return {};
    }

    // Every later open fails with `error` (none: they succeed again).
    void refuse(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(error);
    }

    // Every URL asked for, in order.
    [[nodiscard]] std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;       // guarded by mutex_
    std::optional<std::string> refusal_;  // guarded by mutex_
};

}  // namespace qx::testing
