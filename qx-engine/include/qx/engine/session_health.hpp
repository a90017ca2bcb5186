#pragma once

// The session's health task: on a 66 ms tick it pushes the channel controls into the
// session, publishes the audio levels, every 15th tick the latency metrics and every
// 30th tick checks the virtual microphone, the feed device and the session's three
// device streams. Between ticks it applies the stream tasks' provider status reports
// to the published state. It raises and clears the alerts of these conditions.
//
// The rules are kept apart from the task: `HealthState` holds the task's own variables
// and answers, for each observation, whether an alert is to be raised or cleared;
// `health_tick` runs one tick against the engine's handles; the task only waits and
// dispatches.
//
//     handle->tasks.spawn(session_health_task(EngineHandles::of(engine), std::move(status_rx),
//                                             graph.meeting_counters, handle->token.child(), clock));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/clock.hpp"
#include "qx/engine/alert.hpp"
#include "qx/engine/engine_handles.hpp"
#include "qx/engine/session_state.hpp"
#include "qx/model/channel.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::audio {
struct StreamCounters;
}

namespace qx::engine {

inline constexpr std::chrono::milliseconds kHealthTickPeriod{66};
inline constexpr std::uint64_t kMetricsEveryTicks = 15;      // about 0.99 s
inline constexpr std::uint64_t kDeviceCheckEveryTicks = 30;  // about 1.98 s
// Consecutive failed checks after which a device stream counts as stopped.
inline constexpr std::uint32_t kStoppedAfterMisses = 2;
// How long speaking may go on with no application reading the virtual microphone.
inline constexpr std::chrono::seconds kUnreadVirtualMicAfter{5};
// All-zero capture blocks in a row beyond which the system-audio permission is asked.
inline constexpr std::uint64_t kSilentBlocksBeforePermissionCheck = 1500;
// Backlog of translated speech (samples at 48000 Hz) that raises speakingTooFast (5 s)
// and at or below which it is cleared (2 s).
inline constexpr std::uint64_t kLagRaiseSamples = 240000;
inline constexpr std::uint64_t kLagClearSamples = 96000;

// What an observation asks of an alert.
enum class AlertStep : std::uint8_t { None, Raise, Clear };

// One change of a device stream as a watch reports it.
enum class DeviceChange : std::uint8_t { None, Stopped, RunningAgain };

// The state of one device stream across the device checks.
struct StreamWatch {
    std::uint32_t misses = 0;  // consecutive checks that found the stream not running
    bool reported = false;     // its stop has been reported and it has not run since

    // One check: `stopped` when the stream exists and does not run. Reports Stopped at
    // the second failing check in a row (once until it runs again) and RunningAgain at
    // the first check after a reported stop that finds it running or gone.
    DeviceChange observe(bool stopped);
};

// The speakingTooFast rule of one stream.
struct LagStep {
    AlertStep step = AlertStep::None;
    std::uint64_t lag_ms = 0;  // with Raise: backlog × 1000 / 48000
};

// Raise at 240000 samples or more while not reported (and mark it), clear at 96000 or
// less while reported (and unmark it), nothing in between.
[[nodiscard]] LagStep lag_step(bool& reported, std::uint64_t backlog_samples);

// The health task's own variables, fresh for every session.
struct HealthState {
    std::uint64_t ticks = 0;
    bool feed_busy_reported = false;
    std::optional<Clock::Instant> unread_since;
    bool unread_reported = false;
    StreamWatch feed_watch;
    StreamWatch capture_watch;
    StreamWatch voice_io_watch;
    bool system_audio_checked = false;
    bool them_lag_reported = false;
    bool me_lag_reported = false;

    // Counts a tick; true when this tick runs the device checks (every 30th).
    bool count_tick();
    [[nodiscard]] bool is_device_check_tick() const { return ticks % kDeviceCheckEveryTicks == 0; }
    [[nodiscard]] bool is_metrics_tick() const { return ticks % kMetricsEveryTicks == 0; }

    // An application plays into the feed device: Raise when that starts, Clear when it ends.
    AlertStep feed_busy(bool feed_in_use);

    // Speaking is on and no application reads the virtual microphone: Raise once the
    // condition has held for 5 s (measured from the first check that saw it); Clear
    // whenever it does not hold.
    AlertStep unread_virtual_mic(bool speak_on, bool virtual_mic_in_use, Clock::Instant now);

    // The lag flag of a stream.
    bool& lag_reported(Channel stream) { return stream == Channel::Them ? them_lag_reported : me_lag_reported; }
};

// speakingTooFast for one stream: raises {stream, lagMs} (info for "them", warning for
// "me") or clears the stream's alerts, as `lag_step` says.
void check_lag(const AlertsHandle& alerts, Channel stream, std::uint64_t backlog_samples, bool& reported);

// Reports one change of one device stream: Stopped logs "device stream stopped" and
// raises `build()` with severity error; RunningAgain logs "device stream running again"
// and clears every active alert `matches` accepts. Both under the alerts lock.
void watch_devices(const AlertsHandle& alerts, DeviceChange change, std::string_view role,
                   const std::function<AlertKind()>& build, const std::function<bool(const Alert&)>& matches);

// Applies one provider status report of a stream task: writes it into the published
// state, clears the stream's providerFailed alerts when it streams, raises one when it
// failed, and publishes the state.
void apply_status_report(const EngineHandles& engine, const ProviderStatus& report);

// One tick of the health task at monotonic `now`; see the file comment. Does nothing
// but count when there are no session controls.
void health_tick(const EngineHandles& engine, HealthState& health, const audio::StreamCounters& meeting_capture,
                 Clock::Instant now);

// The session task: ticks every 66 ms on `clock` (the first at once; missed ticks fire
// back to back until it has caught up) and takes status reports as they come, the
// waits looked at from a rotating start so that none starves. A closed status queue
// leaves the ticks alone. Ends when `token` is cancelled.
boost::asio::awaitable<void> session_health_task(EngineHandles engine,
                                                 rt::MpscReceiver<ProviderStatus> status,
                                                 std::shared_ptr<audio::StreamCounters> meeting_capture,
                                                 rt::CancellationToken token, rt::RuntimeClock& clock);

}  // namespace qx::engine
