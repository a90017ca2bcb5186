/*
 * Watches a running session and turns what it sees into alerts, published provider status, levels
 * and metrics. One task waits for cancellation, provider reports and a periodic tick; a report is
 * applied as it arrives, while a tick looks at lag, devices and levels. Small state machines
 * remember what has been reported, so that a lasting condition raises its alert once and not on
 * every tick. Their memory is one HealthState that lives as long as the task, whereas the
 * session's controls are fetched anew on each tick.
 */
#include "qx/engine/session_health.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/stream_counters.hpp"
#include "qx/engine/active_alerts.hpp"
#include "qx/engine/session_metrics.hpp"
#include "qx/engine/stream_meter.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/log.hpp"
#include "qx/model/language.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/selector.hpp"

namespace qx::engine {

namespace {

constexpr std::string_view kTarget = "qx_engine::engine";
constexpr std::uint64_t kSampleRate = 48000;

// The meeting application's name in the published state, "" without one.
std::string meeting_name(const StateHandle& state) {
    // Works on its own copy, so the check for a meeting and the reading of its name see the same
    // state.
    const SessionState s = state.state();
    return s.meeting ? s.meeting->name : std::string();
}

// Serves as a predicate for clear_where: it matches on the kind alone, so an alert is cleared even
// if the application name stored in it has changed since.
template <class Kind>
bool is_kind(const Alert& alert) {
    return alert.kind.is<Kind>();
}

log::Field app_field(const std::optional<std::string>& app) {
    return app ? log::Field("app", *app) : log::Field("app", log::Display{"None"});
}

// A stream that is still held and answers that it is not running.
bool stopped(const std::weak_ptr<audio::AudioStream>& holder) {
    // An expired pointer means that there is no stream to watch, which must not count as a stopped
    // one.
    const std::shared_ptr<audio::AudioStream> stream = holder.lock();
    return stream && !stream->is_running();
}

}  // namespace

// Reports a stop only after kStoppedAfterMisses misses in a row, and only once. If that limit were
// 2, the observations stopped, stopped, stopped, running would give None, Stopped, None,
// RunningAgain. A single miss followed by running gives None twice, because the count starts over.
DeviceChange StreamWatch::observe(bool stopped_now) {
    if (stopped_now) {
        ++misses;
        if (misses >= kStoppedAfterMisses && !reported) {
            reported = true;
            return DeviceChange::Stopped;
        }
        return DeviceChange::None;
    }
    misses = 0;
    if (reported) {
        reported = false;
        return DeviceChange::RunningAgain;
    }
    return DeviceChange::None;
}

// Raises at kLagRaiseSamples and clears only at kLagClearSamples or below, so a backlog that
// hovers between the two limits changes nothing. The caller keeps one flag per stream, and the
// flag decides which of the limits applies.
LagStep lag_step(bool& reported, std::uint64_t backlog_samples) {
    if (!reported) {
        if (backlog_samples >= kLagRaiseSamples) {
            reported = true;
            // Multiplying before dividing keeps the part below a second: 72000 samples give 1500
            // ms, while dividing first would give 1000.
            return LagStep{AlertStep::Raise, backlog_samples * 1000 / kSampleRate};
        }
    } else if (backlog_samples <= kLagClearSamples) {
        reported = false;
        return LagStep{AlertStep::Clear, 0};
    }
    return LagStep{};
}

bool HealthState::count_tick() {
    ++ticks;
    return is_device_check_tick();
}

// Answers a step only when the condition changes. In use, in use, free gives Raise, None, Clear.
AlertStep HealthState::feed_busy(bool feed_in_use) {
    if (feed_in_use && !feed_busy_reported) {
        feed_busy_reported = true;
        return AlertStep::Raise;
    }
    if (!feed_in_use && feed_busy_reported) {
        feed_busy_reported = false;
        return AlertStep::Clear;
    }
    return AlertStep::None;
}

// Raises once the virtual microphone has gone unread for kUnreadVirtualMicAfter while speaking is
// on. The span starts at the first check that finds it unread, not when speaking was switched on,
// and any check that finds it read or speaking off starts it over.
AlertStep HealthState::unread_virtual_mic(bool speak_on, bool virtual_mic_in_use, Clock::Instant now) {
    if (speak_on && !virtual_mic_in_use) {
        if (!unread_since) unread_since = now;
        if (!unread_reported && now - *unread_since >= kUnreadVirtualMicAfter) {
            unread_reported = true;
            return AlertStep::Raise;
        }
        return AlertStep::None;
    }
    unread_since.reset();
    unread_reported = false;
    // Clear is answered on every such check, even with nothing raised, so the caller's clear_where
    // may find no match.
    return AlertStep::Clear;
}

void check_lag(const AlertsHandle& alerts, Channel stream, std::uint64_t backlog_samples, bool& reported) {
    const LagStep step = lag_step(reported, backlog_samples);
    switch (step.step) {
        case AlertStep::None:
            return;
        case AlertStep::Raise:
            alerts.raise(AlertKind::SpeakingTooFast{stream, step.lag_ms},
                         stream == Channel::Them ? AlertSeverity::Info : AlertSeverity::Warning);
            return;
        case AlertStep::Clear:
            // Both streams use the same alert kind, so the stream is compared as well; otherwise
            // one stream catching up would remove the other's alert.
            alerts.clear_where([stream](const Alert& a) {
                const auto* lag = std::get_if<AlertKind::SpeakingTooFast>(&a.kind.value);
                return lag && lag->stream == stream;
            });
            return;
    }
}

// Turns a change seen by StreamWatch into an alert or its removal. The build function runs only on
// a stop, so the meeting name it reads is the one current at that moment.
void watch_devices(const AlertsHandle& alerts, DeviceChange change, std::string_view role,
                   const std::function<AlertKind()>& build, const std::function<bool(const Alert&)>& matches) {
    switch (change) {
        case DeviceChange::None:
            return;
        case DeviceChange::Stopped:
            log::warn(kTarget, "device stream stopped", {{"stream", role}});
            // The builder may read the published state: the state lock nests inside the alerts lock.
            alerts.raise_built(build, AlertSeverity::Error);
            return;
        case DeviceChange::RunningAgain:
            log::info(kTarget, "device stream running again", {{"stream", role}});
            alerts.clear_where(matches);
            return;
    }
}

void apply_status_report(const EngineHandles& engine, const ProviderStatus& report) {
    // The channel's provider status in the published state.
    engine.state.update([&](SessionState& s) {
        ProviderStatus& slot = report.kind == Channel::Them ? s.them : s.me;
        slot.status = report.status;
        slot.provider = report.provider;
        // Taken over even when the report has none, so an old error does not outlast the report
        // that follows it.
        slot.last_error = report.last_error;
    });
    // The stream's providerFailed alert follows its provider.
    if (report.status == ProviderPhase::Streaming) {
        // Only Streaming clears the alert. In a phase that is neither Streaming nor Failed, an
        // earlier failure stays on show.
        engine.alerts.clear_where([&](const Alert& a) {
            const auto* failed = std::get_if<AlertKind::ProviderFailed>(&a.kind.value);
            return failed && failed->stream == report.kind;
        });
    } else if (report.status == ProviderPhase::Failed) {
        // A failure without an error still raises the alert, with an empty code and therefore at
        // Error severity.
        std::string code = report.last_error ? report.last_error->code : std::string();
        const AlertSeverity severity =
            code == "provider.unsupported" ? AlertSeverity::Warning : AlertSeverity::Error;
        engine.alerts.raise(
            AlertKind::ProviderFailed{report.provider.value_or(ProviderKind::Mock), report.kind, std::move(code),
                                      report.managed_credentials},
            severity);
    }
    // Every report is published.
    engine.state.publish();
}

// Runs one round of checks at the given time. The tick is counted before the controls are looked
// up, so the periodic checks keep their rhythm even while no controls are installed.
void health_tick(const EngineHandles& engine, HealthState& health, const audio::StreamCounters& meeting_capture,
                 Clock::Instant now) {
    // Count the tick.
    const bool device_check = health.count_tick();

    // The session's live handles; before the build installs them and after the stop
    //    removes them a tick only counts.
    const std::optional<SessionControls> controls = engine.lifecycle.controls();
    if (!controls || !controls->them_meter || !controls->me_meter) return;
    const StreamMeter& them = *controls->them_meter;
    const StreamMeter& me = *controls->me_meter;
    const bool feed_open = controls->virtual_mic_ready;

    // The channel controls are pushed into the session on every tick.
    engine.lifecycle.apply_controls();

    // The lag of each stream's translated speech.
    check_lag(engine.alerts, Channel::Them, them.backlog_samples.load(), health.them_lag_reported);
    check_lag(engine.alerts, Channel::Me, me.backlog_samples.load(), health.me_lag_reported);

    // A capture that delivers nothing but zeros usually lacks the system-audio permission.
    if (!health.system_audio_checked && meeting_capture.zero_blocks.load() > kSilentBlocksBeforePermissionCheck) {
        // Set before the permission is looked up, so the question is asked once per HealthState
        // whatever the answer is.
        health.system_audio_checked = true;
        const auto& backend = engine.lifecycle.backend();
        if (backend && backend->permissions().system_audio != audio::PermissionStatus::Granted) {
            engine.alerts.raise(AlertKind::PermissionMissing{audio::PermissionKind::SystemAudio}, AlertSeverity::Warning);
        }
    }

    // Every 30th tick: the virtual microphone, the feed device and the device streams.
    if (device_check) {
        // Whether the user's translated speech should be reaching the meeting now.
        bool speak_on = false;
        // Read in the same state access as speak_on, so the name and the flag belong to the same
        // moment.
        std::optional<std::string> app;
        engine.state.update([&](const SessionState& s) {
            speak_on = speech_supported(s.languages.theirs) && s.channels.speak_mode != SpeakMode::Off &&
                       !s.channels.mic_muted && feed_open && s.status == SessionStatus::Live;
            if (s.meeting) app = s.meeting->name;
        });

        // The devices now.
        const audio::DeviceSnapshot devices =
            engine.lifecycle.backend() ? engine.lifecycle.backend()->devices() : audio::DeviceSnapshot{};

        // Another application playing into the feed device.
        switch (health.feed_busy(devices.virtual_mic_feed_in_use)) {
            case AlertStep::Raise:
                // The device snapshot only tells that the feed is in use. The name logged and put
                // into the alert is that of the meeting application.
                log::warn(kTarget, "an app plays into the virtual mic's feed", {app_field(app)});
                engine.alerts.raise(AlertKind::VirtualMicFeedSelected{app.value_or("")}, AlertSeverity::Warning);
                break;
            case AlertStep::Clear:
                engine.alerts.clear_where(is_kind<AlertKind::VirtualMicFeedSelected>);
                break;
            case AlertStep::None:
                break;
        }

        // Speaking while no application reads the virtual microphone.
        switch (health.unread_virtual_mic(speak_on, devices.virtual_mic_in_use, now)) {
            case AlertStep::Raise:
                log::warn(kTarget, "speak is on but no app reads the virtual mic", {app_field(app)});
                engine.alerts.raise(AlertKind::VirtualMicNotSelected{app.value_or("")}, AlertSeverity::Warning);
                break;
            case AlertStep::Clear:
                engine.alerts.clear_where(is_kind<AlertKind::VirtualMicNotSelected>);
                break;
            case AlertStep::None:
                break;
        }

        // The device streams, each through its watch.
        watch_devices(
            engine.alerts, health.feed_watch.observe(stopped(controls->feed)), "virtual mic feed",
            [&] { return AlertKind(AlertKind::VirtualMicNotFed{meeting_name(engine.state)}); },
            is_kind<AlertKind::VirtualMicNotFed>);
        watch_devices(
            engine.alerts, health.capture_watch.observe(stopped(controls->meeting_capture)), "meeting capture",
            [&] { return AlertKind(AlertKind::MeetingCaptureFailed{meeting_name(engine.state)}); },
            is_kind<AlertKind::MeetingCaptureFailed>);
        // Three answers are possible: running, stopped, or none when there is no voice I/O or it
        // has nothing to tell. An empty optional compares unequal to false, so only a definite
        // stop counts as a miss.
        const std::optional<bool> voice_io_running =
            controls->voice_io ? controls->voice_io->stream_running() : std::nullopt;
        watch_devices(
            engine.alerts, health.voice_io_watch.observe(voice_io_running == false), "voice io",
            [] { return AlertKind(AlertKind::AudioDeviceFailed{"audio.device_unavailable"}); },
            is_kind<AlertKind::AudioDeviceFailed>);
    }

    // The levels, every tick.
    engine.state.emit(UiEvent::Levels{session_levels_from(them, me)});

    // The metrics, every 15th tick.
    if (health.is_metrics_tick()) engine.state.emit(UiEvent::Metrics{session_metrics_from(them, me)});
}

// Runs until the token is cancelled. The clock is held by reference and has to outlive the task;
// the other arguments are owned by the coroutine.
boost::asio::awaitable<void> session_health_task(EngineHandles engine,
                                                 rt::MpscReceiver<ProviderStatus> status,
                                                 std::shared_ptr<audio::StreamCounters> meeting_capture,
                                                 rt::CancellationToken token, rt::RuntimeClock& clock) {
    // Fresh counters stay at zero, so without a meeting capture the check for silent blocks does
    // not fire.
    if (!meeting_capture) meeting_capture = std::make_shared<audio::StreamCounters>();
    HealthState health;
    // The first tick at once; missed ticks fire back to back until the schedule has caught up.
    rt::Interval tick(clock, kHealthTickPeriod, rt::MissedTick::burst);
    bool status_open = true;
    // The waits stay armed from one tick to the next. A tick never waits: it is handled
    // where its timer fires, without resuming the loop below.
    rt::Selector with_status(rt::fair, rt::on_cancel(token), rt::on_recv(status), rt::on_tick(tick));
    // Index 2 is the tick, the third wait given to the selector, and must follow if the waits are
    // reordered. The handler refers to health and tick, which are declared before the selector and
    // so are destroyed after it.
    with_status.handle_at_wake<2>([&](rt::Instant) {
        if (token.is_cancelled()) return false;
        health_tick(engine, health, *meeting_capture, tick.polled_at());
        return true;
    });

    for (;;) {
        if (token.is_cancelled()) co_return;
        if (status_open) {
            auto r = co_await with_status();
            // The choice is fair, so a report or a tick may win although the token is already
            // cancelled; the second test stops the task in that case too.
            if (r.index() == 0 || token.is_cancelled()) co_return;
            if (r.index() == 1) {
                if (auto& report = std::get<1>(r)) {
                    apply_status_report(engine, *report);
                } else {
                    status_open = false;  // closed and empty: ticks alone from now on
                }
                // A report must not fall through to health_tick: an extra tick would bring the
                // counted device and metrics checks forward.
                continue;
            }
        } else {
            // The status wait is left out from here on, since a closed queue would be ready at
            // once each time and the loop would spin.
            auto r = co_await rt::select(rt::fair, rt::on_cancel(token), rt::on_tick(tick));
            if (r.index() == 0 || token.is_cancelled()) co_return;
        }
        health_tick(engine, health, *meeting_capture, clock.now());
    }
}

}  // namespace qx::engine
