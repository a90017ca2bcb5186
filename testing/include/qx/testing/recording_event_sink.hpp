#pragma once

// An EventSink for engine tests: records every event, thread-safe, and lets a test wait
// (with a safety timeout) until the recorded events satisfy a predicate.
//
//     auto sink = std::make_shared<qx::testing::RecordingEventSink>();
//     ... hand `sink` to the engine, act ...
//     ASSERT_TRUE(sink->wait_until([](const auto& events) { return events.size() >= 2; }));
//     auto states = sink->of<qx::engine::UiEvent::State>();

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qx/engine/event_sink.hpp"
#include "qx/engine/ui_event.hpp"

namespace qx::testing {

class RecordingEventSink final : public engine::EventSink {
public:
    using Events = std::vector<engine::UiEvent>;

    void emit(engine::UiEvent event) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        cv_.notify_all();
    }

    // A copy of every event so far, in emission order.
    [[nodiscard]] Events events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    // The payloads of the recorded events of variant V, in order.
    template <class V>
    [[nodiscard]] std::vector<V> of() const {
        std::vector<V> out;
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (const auto* v = std::get_if<V>(&e.value)) out.push_back(*v);
        }
        return out;
    }

    // Forgets the recorded events.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Waits until `pred(events)` holds; false when `timeout` passes first. The predicate
    // runs under the sink's lock: it must not call back into the sink.
    bool wait_until(const std::function<bool(const Events&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }

    // Waits for the first recorded event (from the start) that satisfies `pred`; none
    // when `timeout` passes first.
    std::optional<engine::UiEvent> wait_for_event(const std::function<bool(const engine::UiEvent&)>& pred,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::optional<engine::UiEvent> found;
        wait_until(
            [&](const Events& events) {
                for (const auto& e : events) {
                    if (pred(e)) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Events events_;  // guarded by mutex_
};

}  // namespace qx::testing
