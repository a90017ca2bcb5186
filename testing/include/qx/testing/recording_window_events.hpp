#pragma once

// A WindowEvents for tests: records every event (name and JSON payload text), can be
// told to refuse them, and lets a test wait (with a safety timeout) for what it expects.
//
//     auto windows = std::make_shared<qx::testing::RecordingWindowEvents>();
//     ... hand `windows` to the service, act ...
//     ASSERT_EQ(windows->named("account:changed").size(), 1U);
//     windows->refuse("window closed");      // later emits fail with this text

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/account/window_events.hpp"

namespace qx::testing {

struct RecordedWindowEvent {
    std::string name;
    std::string payload;  // compact JSON text as emitted

    friend bool operator==(const RecordedWindowEvent&, const RecordedWindowEvent&) = default;
};

class RecordingWindowEvents final : public account::WindowEvents {
public:
    using Events = std::vector<RecordedWindowEvent>;

    // Records the event, or refuses it (recording nothing) while a refusal is set.
    std::expected<void, std::string> emit(std::string_view name, std::string payload_json) override {
        {
            std::lock_guard lock(mutex_);
            if (refusal_) return std::unexpected(*refusal_);
            events_.push_back({std::string(name), std::move(payload_json)});
        }
        cv_.notify_all();
        return {};
    }

    // Every later emit fails with `error` (none: they succeed again).
    void refuse(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(error);
    }

    [[nodiscard]] Events events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The payloads of the events with this name, in order.
    [[nodiscard]] std::vector<std::string> named(std::string_view name) const {
        std::vector<std::string> out;
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Waits until `pred(events)` holds; false when `timeout` passes first. The predicate
    // runs under the recorder's lock.
    bool wait_until(const std::function<bool(const Events&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Events events_;                       // guarded by mutex_
    std::optional<std::string> refusal_;  // guarded by mutex_
};

}  // namespace qx::testing
