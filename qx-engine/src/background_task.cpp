#include "qx/engine/background_task.hpp"

#include <algorithm>
#include <utility>

#include "qx/audio/audio_backend.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/spawn_blocking.hpp"

namespace qx::engine {

std::chrono::milliseconds background_period(std::uint64_t poll_interval_ms) {
    // Clamped from above too, so that the duration cannot overflow.
    constexpr std::uint64_t kMaxMs = std::uint64_t{1} << 40;
    const std::uint64_t ms = std::clamp<std::uint64_t>(poll_interval_ms, kMinBackgroundPeriod.count(), kMaxMs);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::vector<std::string> in_call_ids(const std::vector<audio::MeetingApp>& apps) {
    std::vector<std::string> ids;
    for (const auto& app : apps) {
        if (app.in_call) ids.push_back(app.bundle_id);
    }
    return ids;
}

std::vector<audio::MeetingApp> newly_in_call(const std::vector<std::string>& in_call_before,
                                             const std::vector<audio::MeetingApp>& listed) {
    std::vector<audio::MeetingApp> out;
    for (const auto& app : listed) {
        if (app.in_call && std::find(in_call_before.begin(), in_call_before.end(), app.bundle_id) == in_call_before.end()) {
            out.push_back(app);
        }
    }
    return out;
}

bool BackgroundPolls::count_poll() {
    ++polls;
    return polls % kAccessibilityEveryPolls == 1;
}

bool BackgroundPolls::prefs_changed(const audio::AccessibilityPrefs& prefs) {
    if (last_prefs && *last_prefs == prefs) return false;
    last_prefs = prefs;
    return true;
}

boost::asio::awaitable<void> background_poll(std::shared_ptr<Engine> engine, BackgroundPolls& polls) {
    const bool read_prefs = polls.count_poll();

    // The applications in a call before this poll, as the last listing by anyone saw them.
    const std::vector<std::string> before = in_call_ids(engine->meeting_apps());

    // The listing; a failure leaves the last list in place and announces nothing.
    auto listed = co_await engine->list_meeting_apps();
    if (listed) {
        for (auto& app : newly_in_call(before, *listed)) engine->sink().emit(UiEvent::MeetingDetected{std::move(app)});
    }

    // The accessibility preferences, on every third poll.
    if (read_prefs && engine->backend()) {
        auto read = [backend = engine->backend()] { return backend->accessibility_prefs(); };
        auto prefs = co_await rt::spawn_blocking(std::move(read));
        if (prefs && polls.prefs_changed(*prefs)) engine->sink().emit(UiEvent::Accessibility{*prefs});
    }
}

boost::asio::awaitable<void> engine_background_task(std::weak_ptr<Engine> engine, rt::CancellationToken token,
                                                    rt::RuntimeClock& clock, std::chrono::milliseconds period) {
    BackgroundPolls polls;
    // The first poll at once; missed polls run back to back until the schedule has caught up.
    rt::Interval tick(clock, period, rt::MissedTick::burst);
    for (;;) {
        auto next = co_await rt::select(rt::fair, rt::on_cancel(token), rt::on_tick(tick));
        if (next.index() == 0 || token.is_cancelled()) co_return;
        std::shared_ptr<Engine> self = engine.lock();
        if (!self) co_return;
        co_await background_poll(std::move(self), polls);
    }
}

}  // namespace qx::engine
