#pragma once

// The engine's background task: for the engine's whole life, with or without a session,
// it polls the meeting applications and announces each one that newly enters a call
// ("meeting:detected"), and every third poll reads the accessibility preferences and
// announces them when they differ from the last ones announced ("app:accessibility").
//
// The rules are kept apart from the task: `newly_in_call` and `BackgroundPolls` answer
// what a poll announces; the task only waits, asks the backend and emits.
//
//     engine->start_background_task(runtime);   // what the engine's creation does

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/audio/accessibility_prefs.hpp"
#include "qx/audio/meeting_app.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::engine {

class Engine;

// The shortest period between two polls.
inline constexpr std::chrono::milliseconds kMinBackgroundPeriod{250};
// The accessibility preferences are read on every third poll (the 1st, 4th, 7th, ...).
inline constexpr std::uint64_t kAccessibilityEveryPolls = 3;

// The period of the polls: `poll_interval_ms`, raised to 250 ms when smaller.
[[nodiscard]] std::chrono::milliseconds background_period(std::uint64_t poll_interval_ms);

// The bundle ids of the applications in a call in `apps`.
[[nodiscard]] std::vector<std::string> in_call_ids(const std::vector<audio::MeetingApp>& apps);

// The applications of `listed`, in list order, that are in a call and whose bundle id
// (exact text) is not among `in_call_before`.
[[nodiscard]] std::vector<audio::MeetingApp> newly_in_call(const std::vector<std::string>& in_call_before,
                                                           const std::vector<audio::MeetingApp>& listed);

// The task's own state across polls.
struct BackgroundPolls {
    std::uint64_t polls = 0;                            // polls so far
    std::optional<audio::AccessibilityPrefs> last_prefs;  // the preferences last announced

    // Counts a poll; true when this poll reads the accessibility preferences.
    bool count_poll();
    // Whether `prefs` are to be announced: the first answer or one that differs in any
    // flag; remembers them when so.
    bool prefs_changed(const audio::AccessibilityPrefs& prefs);
};

// One poll against the engine; see the file comment. Backend failures skip their part.
boost::asio::awaitable<void> background_poll(std::shared_ptr<Engine> engine, BackgroundPolls& polls);

// The task: polls every `period` on `clock` (the first at once; missed polls run back to
// back until the schedule has caught up) until `token` is cancelled or the engine is gone.
boost::asio::awaitable<void> engine_background_task(std::weak_ptr<Engine> engine, rt::CancellationToken token,
                                                    rt::RuntimeClock& clock, std::chrono::milliseconds period);

}  // namespace qx::engine
