#pragma once

// The session engine: one per application, created at start-up and shared by reference
// count with the commands, the hotkeys, the window watcher and the engine's own tasks.
// It owns the published SessionState, the current Settings, the active alerts, the slot
// of the running session and a few flags. Every change of state is followed by
// publishing the whole state through the EventSink, the engine's only way to the user
// interface.
//
// Locks. The short locks (state, settings, alerts, meeting apps, controls, usage,
// overlay flags) are std::mutex, never held across a wait, and taken one at a time:
// take, copy or write, release. The only nestings, each in this order only: the piece
// store's own lock inside the controls lock (glossary reload) and the state lock inside
// the alerts lock (device watch). Events are emitted after the state lock is released;
// alert events are emitted under the alerts lock so that they leave in the order of the
// changes. Every write of the settings document goes through one path under the
// settings write lock (held across the store's write and the announcement, never across
// a wait; the settings lock and the state lock are taken inside it), so that the saved
// document, the engine's copy and the last "settings:changed" always agree. The
// lifecycle lock is an AsyncMutex around the running session: held for a whole start,
// for the take at a stop and for a glossary reload's session updates.
//
//     auto engine = create_engine(std::move(parts), choose_backend, runtime);  // engine_creation.hpp
//     engine->publish_state();                         // "session:state" with the idle state
//     engine->with_alerts([&](ActiveAlerts& alerts) {  // alerts lock held
//         engine->raise_alert(alerts, AlertKind::DriverNotInstalled{}, AlertSeverity::Warning);
//     });

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qx/audio/meeting_app.hpp"
#include "qx/clock.hpp"
#include "qx/engine/active_alerts.hpp"
#include "qx/engine/alert.hpp"
#include "qx/engine/channel_controls.hpp"
#include "qx/engine/overlay_flags.hpp"
#include "qx/engine/session_controls.hpp"
#include "qx/engine/session_snapshot.hpp"
#include "qx/engine/session_state.hpp"
#include "qx/engine/start_session_request.hpp"
#include "qx/engine/stop_caller.hpp"
#include "qx/engine/usage_mode.hpp"
#include "qx/model/settings.hpp"
#include "qx/providers/net_config.hpp"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/rt/async_mutex.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/rt/task_set.hpp"
#include "qx/rt/watch.hpp"

namespace qx::audio {
class AudioBackend;
struct PermissionPair;
}
namespace qx::store {
class Store;
}
namespace qx::providers {
class CredentialStore;
}

namespace qx::engine {

class AccountAccess;
class EngineMeter;
class EventSink;
struct SessionHandle;

// Construction options the shell passes in.
struct EngineOptions {
    std::optional<std::string> llm_model;                     // model override of the translation polish
    std::optional<std::filesystem::path> voiceprint_model;    // speaker-embedding model; none: no labeller
    bool mock_allowed = false;          // the mock provider may stand in when no provider has credentials
    std::uint64_t poll_interval_ms = 2000;  // period asked for the background task, ms
};

// What the shell hands to the engine: its surroundings, each behind an interface the
// engine defines, and the options.
struct EngineParts {
    std::shared_ptr<audio::AudioBackend> backend;            // the platform audio layer
    std::shared_ptr<store::Store> store;                     // the local database
    std::shared_ptr<providers::CredentialStore> credentials;  // provider credentials
    std::shared_ptr<EventSink> sink;                          // all output to the user interface
    providers::NetConfig net;                                 // network options for every provider
    std::shared_ptr<EngineMeter> meter;                       // the usage meter; null without one
    std::shared_ptr<AccountAccess> account;                   // the signed-in user; null without one
    EngineOptions options;
};

// The desired-usage channel of a metered session and its watch task, present only
// while a metered session runs.
struct UsageSlot {
    rt::WatchSender<UsageMode> desired;
    std::optional<rt::TaskHandle> watch_task;
    std::string session_id;  // the id the metered session was opened with; its close names it
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // Builds the engine in its idle state: languages, channels and saveTranscript from
    // `settings`, both directions off, no alerts, no session, a new shutdown token.
    // `parts.sink` is required (std::invalid_argument otherwise). `clock` gives the
    // wall-clock times the engine stamps (alerts, session start) and must outlive the
    // engine; the engine's timers run on the steady runtime clock.
    Engine(EngineParts parts, Settings settings, const Clock& clock = system_clock());
    // The same with one clock for the stamps and for every timer of the engine and its
    // sessions (a virtual clock in tests).
    Engine(EngineParts parts, Settings settings, rt::RuntimeClock& clock);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Emits the State event with a copy of the whole state, taken under the state lock
    // and emitted after it is released. Publishing an unchanged state still emits.
    void publish_state();

    // A copy of the published state.
    [[nodiscard]] SessionState state() const;

    // Runs `fn(SessionState&)` under the state lock and returns its result. Emit nothing
    // inside; publish after it returns.
    template <class Fn>
    decltype(auto) with_state(Fn&& fn) {
        std::lock_guard lock(state_mutex_);
        return std::forward<Fn>(fn)(state_);
    }

    // A copy of the current settings.
    [[nodiscard]] Settings settings() const;

    // The published state, the piece store's recent segments and the metrics of the two
    // directions. Without a session: no segments and metrics without optional values.
    [[nodiscard]] SessionSnapshot snapshot() const;

    // Runs `fn(ActiveAlerts&)` under the alerts lock and returns its result; raise and
    // clear inside it.
    template <class Fn>
    decltype(auto) with_alerts(Fn&& fn) {
        std::lock_guard lock(alerts_mutex_);
        return std::forward<Fn>(fn)(alerts_);
    }

    // Raises an alert in the locked set (the caller holds the alerts lock through
    // `with_alerts`), stamped with the engine clock's wall time; emits it and returns its
    // id. An active alert with the same key is replaced and keeps its id.
    std::string raise_alert(ActiveAlerts& locked, AlertKind kind, AlertSeverity severity);

    // Removes the alert with this id from the locked set; emits AlertCleared only when
    // one was removed.
    void clear_alert(ActiveAlerts& locked, std::string_view id);

    // The active alerts in the byte order of their ids.
    [[nodiscard]] std::vector<Alert> active_alerts() const;

    // Installs the running session's controls, dropping any earlier ones.
    void install_controls(SessionControls controls);
    // Takes the controls out, leaving none.
    std::optional<SessionControls> take_controls();
    // A copy of the controls (shared handles), or none without a session.
    [[nodiscard]] std::optional<SessionControls> controls() const;

    // A copy of the overlay flags.
    [[nodiscard]] OverlayFlags overlay_flags() const;
    // Runs `fn(OverlayFlags&)` under the overlay-flags lock and returns its result; call
    // `refresh_overlay` after it returns when the rule's inputs changed.
    template <class Fn>
    decltype(auto) with_overlay_flags(Fn&& fn) {
        std::lock_guard lock(overlay_flags_mutex_);
        return std::forward<Fn>(fn)(overlay_flags_);
    }

    // --- channel controls and overlay ------------------------------------------------
    // Each works on the published state also without a session (then nothing reaches an
    // audio path); each ends by applying the controls and publishing the state.

    // Replaces the given channel fields. Choosing a speak mode that is in effect while
    // the running session has no virtual-microphone feed raises driverNotInstalled.
    void set_channel(const ChannelUpdate& update);
    // Push-to-talk pressed or released; nothing at all when unchanged. A release asks the
    // running "me" stream to finish the utterance (flush_requested).
    void set_push_to_talk(bool pressed);
    // The original voice's volume while the translation is heard, clamped to 100 percent.
    void set_original_volume(std::uint8_t percent);
    // Pauses (Paused) or resumes (Live) the session. "session.not_running" unless the
    // status is live or paused now.
    std::expected<void, AppError> set_paused(SessionStatus target);
    // Writes the published channels into the running session's gains, meter switches,
    // usage mode and stream modes; watched values change only when they really differ.
    // Cheap: the health task calls it on every tick. Nothing without a session.
    void apply_controls();
    // Recomputes overlayVisible; on a change emits SetOverlayVisible and publishes.
    void refresh_overlay();
    // The user's overlay toggle: records the request and refreshes the overlay.
    void set_overlay_visible(bool requested);

    // --- settings, credentials, permissions, glossary ----------------------------------

    // Saves and adopts the settings; while idle the published channels, languages and
    // saveTranscript follow them (a running session keeps its own, and picks up the
    // voice settings at its next controls tick). Announces SettingsChanged, publishes and
    // refreshes the overlay. The store's error, with nothing changed, when saving fails.
    std::expected<Settings, AppError> update_settings(Settings settings);
    // Like update_settings for a change of part of the settings: `change` edits a copy of
    // the settings as they are at the write, under the one settings write lock, so a
    // change another writer saved since the caller read them (a new language pair, an
    // alert's setting) is kept. The saved settings, or the store's error with nothing
    // changed.
    std::expected<Settings, AppError> edit_settings(const std::function<void(Settings&)>& change);
    // Stores one credential field; "internal" with the credential store's text on refusal.
    std::expected<void, AppError> save_credential(ProviderKind kind, std::string_view field, std::string_view value);
    // The microphone and system-audio permissions; system audio that is not granted is
    // reported denied while a permissionMissing alert for it is active.
    [[nodiscard]] audio::PermissionPair permissions();
    // Reads the glossary again and hands it to the running session (piece store, term
    // list, both directions' provider glossaries). Failures are logged, never returned.
    boost::asio::awaitable<void> reload_glossary();

    // --- sessions ------------------------------------------------------------------

    // Starts a session for the request's meeting application: "starting", the usage
    // meter (with one), the build, then "live". Fails with "session.already_running"
    // while one runs, "session.no_meeting" when no application can be named, or the
    // meter's or the build's error (the state then returns to idle with lastError).
    // A start that arrives while a stop is under way waits until that stop is done,
    // but not for the stopped session's metered end, which names its own session.
    boost::asio::awaitable<std::expected<SessionSnapshot, AppError>> start_session(StartSessionRequest request);

    // Ends the running session: cancels and drains its tasks, closes the metering and
    // the audio, records the meeting (or drops an empty one), adds the glossary hits,
    // clears the alerts and returns to idle. "session.not_running" without a session.
    // The meeting is written and the state is idle as soon as the tasks have drained;
    // the call returns once the meter's close (started with the drain) is done too,
    // except in a restart, whose new start goes on while that close runs on.
    // `caller` is the meter watch task only when that task runs the stop itself, and
    // Restart for a stop that a restart makes (no ended page is shown).
    boost::asio::awaitable<std::expected<void, AppError>> stop_session(StopCaller caller = StopCaller::Outside);

    // Starts the engine's background task on `runtime` (once; later calls do nothing):
    // polls every max(poll_interval_ms, 250) ms on the engine's runtime clock until the
    // shutdown token is cancelled or the engine is gone.
    void start_background_task(boost::asio::any_io_executor runtime);

    // Changes the language pair of the published state and of the saved settings
    // (announced as a settings change, so that every page's copy takes the new pair). A
    // live or paused session is stopped and started again on the new pair, coming back
    // live; otherwise the state is published. Fails
    // with the stop's or the new start's error (the pair stays saved), else with the
    // store's error when the pair could not be saved (also logged).
    boost::asio::awaitable<std::expected<void, AppError>> set_languages(LanguagePair languages);

    // Carries out the action of an alert's button, then clears the alert with this id
    // (an unknown id: the action still runs, nothing is cleared). Only
    // "restartTranslation" fails, with its start's error, and then the alert stays.
    // Settings that cannot be saved are logged and the action goes on.
    boost::asio::awaitable<std::expected<void, AppError>> run_alert_action(std::string alert_id, AlertAction action);

    // The backend's meeting applications (listed on the blocking pool); remembers them.
    boost::asio::awaitable<std::expected<std::vector<audio::MeetingApp>, AppError>> list_meeting_apps();

    // A copy of the meeting applications of the last listing.
    [[nodiscard]] std::vector<audio::MeetingApp> meeting_apps() const;

    // The id of the meeting the running session records into the store, from its start
    // until its stop has stored the last lines; none otherwise.
    [[nodiscard]] std::optional<std::string> recorded_meeting_id() const;

    // The surroundings and options handed in at construction.
    [[nodiscard]] const std::shared_ptr<audio::AudioBackend>& backend() const { return backend_; }
    [[nodiscard]] const std::shared_ptr<store::Store>& store() const { return store_; }
    [[nodiscard]] const std::shared_ptr<providers::CredentialStore>& credentials() const { return credentials_; }
    [[nodiscard]] EventSink& sink() const { return *sink_; }
    [[nodiscard]] const std::shared_ptr<EventSink>& sink_handle() const { return sink_; }
    [[nodiscard]] const providers::NetConfig& net() const { return net_; }
    [[nodiscard]] const std::shared_ptr<EngineMeter>& meter() const { return meter_; }
    [[nodiscard]] const std::shared_ptr<AccountAccess>& account() const { return account_; }
    [[nodiscard]] const EngineOptions& options() const { return options_; }
    [[nodiscard]] const Clock& clock() const { return clock_; }
    // The clock every timer of the engine and its sessions runs on.
    [[nodiscard]] rt::RuntimeClock& runtime_clock() const { return runtime_clock_; }
    // The parent of every session token; the shell's quit path cancels it after the stop.
    [[nodiscard]] const rt::CancellationToken& shutdown_token() const { return shutdown_; }

private:
    Engine(EngineParts parts, Settings settings, const Clock& clock, rt::RuntimeClock& runtime_clock);

    // The one write path of the settings document: under the settings write lock, edits a
    // copy of the current settings with `change`, saves it and adopts it, points the
    // backend at a changed playback device and announces SettingsChanged. With
    // `defaults_follow`, an idle published state takes the new default channels,
    // languages and saveTranscript, and the state is published and the overlay refreshed.
    // The store's error, with nothing changed or announced, when saving fails.
    std::expected<Settings, AppError> change_settings(const std::function<void(Settings&)>& change, bool defaults_follow);
    // change_settings for an engine task: the task waits for the writers of other tasks
    // without holding its thread, and the write (which may wait for a writer on another
    // thread and for the database) runs on the blocking pool, so the task's thread goes
    // on with other work, the session's stream ticks among it, meanwhile.
    boost::asio::awaitable<std::expected<Settings, AppError>> change_settings_in_task(
        std::function<void(Settings&)> change, bool defaults_follow);
    // change_settings_in_task for a change the user asked for from an alert; a failure to
    // save is logged, not returned.
    boost::asio::awaitable<void> edit_settings_for_alert(std::function<void(Settings&)> change);

    // Lets go of the running session's metering: takes the usage slot, drops the
    // desired-usage sender and aborts the watch task unless `caller` is that task. The
    // id of the metered session to close, none when none is open.
    std::optional<std::string> release_metering(StopCaller caller);
    // Closes the usage meter's session, if one is open (a start failing after the open):
    // release_metering, then waits for the meter's close of that session.
    boost::asio::awaitable<void> end_metering(StopCaller caller);

    // Starts one of the engine's own tasks (the meter watch) on `ex`.
    rt::TaskHandle spawn_own(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

private:
    // Set at construction, never changed.
    std::shared_ptr<audio::AudioBackend> backend_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<providers::CredentialStore> credentials_;
    std::shared_ptr<EventSink> sink_;
    providers::NetConfig net_;
    std::shared_ptr<EngineMeter> meter_;
    std::shared_ptr<AccountAccess> account_;
    EngineOptions options_;
    const Clock& clock_;
    rt::RuntimeClock& runtime_clock_;
    rt::CancellationToken shutdown_;

    mutable std::mutex state_mutex_;
    SessionState state_;  // guarded by state_mutex_

    std::mutex settings_write_mutex_;  // serialises change_settings; taken before settings_mutex_
    rt::AsyncMutex settings_task_writers_;  // one task's write at a time on the blocking pool
    mutable std::mutex settings_mutex_;
    Settings settings_;  // written only under settings_write_mutex_ too; guarded by settings_mutex_

    mutable std::mutex alerts_mutex_;
    ActiveAlerts alerts_;  // guarded by alerts_mutex_

    mutable std::mutex meeting_apps_mutex_;
    std::vector<audio::MeetingApp> meeting_apps_;  // from the last listing; guarded by meeting_apps_mutex_

    rt::AsyncMutex session_lock_;             // the lifecycle lock
    std::unique_ptr<SessionHandle> session_;  // the running session; guarded by session_lock_

    mutable std::mutex controls_mutex_;
    std::optional<SessionControls> controls_;  // guarded by controls_mutex_

    mutable std::mutex usage_mutex_;
    std::optional<UsageSlot> usage_;  // only while a metered session runs; guarded by usage_mutex_

    mutable std::mutex overlay_flags_mutex_;
    OverlayFlags overlay_flags_;  // guarded by overlay_flags_mutex_

    mutable std::mutex recorded_mutex_;
    std::optional<std::string> recorded_meeting_id_;  // guarded by recorded_mutex_

    std::mutex own_tasks_mutex_;
    std::optional<rt::TaskSet> own_tasks_;            // made at the first spawn; guarded by own_tasks_mutex_
    std::optional<rt::CancellationToken> background_;  // the background task's token; guarded by own_tasks_mutex_
};

}  // namespace qx::engine
