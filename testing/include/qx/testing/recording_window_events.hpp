#pragma once

// A WindowEvents for tests: records every event (name and JSON payload text) and can be
// told to refuse them. Thread-safe.
//
//     auto windows = std::make_shared<qx::testing::RecordingWindowEvents>();
//     ... hand `windows` to the service, act ...
//     ASSERT_EQ(windows->named("account:changed").size(), 1U);
//     windows->refuse("window closed");      // later emits fail with this text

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
        std::lock_guard lock(mutex_);
        if (refusal_) return std::unexpected(*refusal_);
        events_.push_back({std::string(name), std::move(payload_json)});
        return {};
    }

    // Counts the requests to bring the main window forward.
    void show_main_window() override {
        std::lock_guard lock(mutex_);
        ++main_window_shown_;
    }
    [[nodiscard]] int main_window_shown() const {
        std::lock_guard lock(mutex_);
        return main_window_shown_;
    }

    // Every later emit fails with `error` (none: they succeed again).
    void refuse(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(error);
    }

    // Every event recorded so far, in order.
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

    // Forgets the recorded events.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    Events events_;                       // guarded by mutex_
    std::optional<std::string> refusal_;  // guarded by mutex_
    int main_window_shown_ = 0;           // guarded by mutex_
};

}  // namespace qx::testing
