/*
 * Holds the engine's shared state and hands it out as copies, with separate mutexes for the
 * session state, settings, alerts, session controls, own tasks and overlay flags. Callers work on
 * the copies after the lock is released, so events can be sent without holding the state's lock.
 * Session controls are installed, copied or taken as a whole, and the background poll is started
 * at most once and cancelled by the destructor.
 */
#include "qx/engine/engine.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>

#include "qx/engine/background_task.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/piece_store.hpp"
#include "qx/engine/session_handle.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::engine {

Engine::Engine(EngineParts parts, Settings settings, const Clock& clock)
    : Engine(std::move(parts), std::move(settings), clock, rt::steady_runtime_clock()) {}

// One clock serves both as the source of wall time and as the runtime's timer.
Engine::Engine(EngineParts parts, Settings settings, rt::RuntimeClock& clock)
    : Engine(std::move(parts), std::move(settings), clock, clock) {}

// Members are initialised in the order of their declaration, so state_ must stay declared ahead of
// settings_: it reads the settings that settings_ then moves away.
Engine::Engine(EngineParts parts, Settings settings, const Clock& clock, rt::RuntimeClock& runtime_clock)
    : backend_(std::move(parts.backend)),
      store_(std::move(parts.store)),
      credentials_(std::move(parts.credentials)),
      sink_(std::move(parts.sink)),
      net_(std::move(parts.net)),
      meter_(std::move(parts.meter)),
      account_(std::move(parts.account)),
      options_(std::move(parts.options)),
      clock_(clock),
      runtime_clock_(runtime_clock),
      state_(SessionState::idle(settings)),
      settings_(std::move(settings)) {
    // Later code dereferences the sink without testing it, so an engine without one must not come
    // into being.
    if (!sink_) throw std::invalid_argument("the engine needs an event sink");
}

Engine::~Engine() {
    // The background task holds the engine weakly; it ends with the engine.
    if (background_) background_->cancel();
}

void Engine::publish_state() {
    SessionState copy = state();
    sink_->emit(UiEvent::State{std::move(copy)});
}

SessionState Engine::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

Settings Engine::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

// With no session controls installed, only the state is filled in. The state and the controls are
// read under separate locks, so they need not stem from the same instant.
SessionSnapshot Engine::snapshot() const {
    SessionSnapshot snap;
    snap.state = state();
    const std::optional<SessionControls> live = controls();
    if (!live) return snap;
    if (live->pieces) {
        snap.recent_segments = live->pieces->with([](PieceStore& pieces) { return pieces.recent_segments(); });
    }
    if (live->them_meter && live->me_meter) {
        snap.metrics = session_metrics_from(*live->them_meter, *live->me_meter);
    }
    return snap;
}

// The caller already holds the alerts lock, as the parameter shows, so nothing called from here,
// the sink included, may take a non-recursive alerts_mutex_ again on this thread.
std::string Engine::raise_alert(ActiveAlerts& locked, AlertKind kind, AlertSeverity severity) {
    return engine::raise_alert(locked, std::move(kind), severity, *sink_, clock_.unix_ms());
}

void Engine::clear_alert(ActiveAlerts& locked, std::string_view id) { engine::clear_alert(locked, id, *sink_); }

std::vector<Alert> Engine::active_alerts() const {
    std::lock_guard lock(alerts_mutex_);
    return alerts_.list();
}

// Locals are destroyed in reverse order, so the old controls outlive the guard; declared below it,
// they would be destroyed with the mutex held.
void Engine::install_controls(SessionControls controls) {
    std::optional<SessionControls> earlier;  // released after the lock
    std::lock_guard lock(controls_mutex_);
    earlier = std::exchange(controls_, std::move(controls));
}

// Leaves the slot empty, so of two callers ending the same session only one receives its controls.
std::optional<SessionControls> Engine::take_controls() {
    std::lock_guard lock(controls_mutex_);
    return std::exchange(controls_, std::nullopt);
}

std::optional<SessionControls> Engine::controls() const {
    std::lock_guard lock(controls_mutex_);
    return controls_;
}

// The first call creates the task set on its executor; the executor passed by later calls is
// ignored.
rt::TaskHandle Engine::spawn_own(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
    std::lock_guard lock(own_tasks_mutex_);
    if (!own_tasks_) own_tasks_.emplace(std::move(ex));
    // Tasks that have ended are collected here, so that the set does not grow.
    while (auto ended = own_tasks_->try_join_next()) {
        if (!*ended) break;
    }
    return own_tasks_->spawn(std::move(task));
}

// A second call finds background_ set and returns. The engine must be owned by a shared pointer,
// or the weak pointer is empty and the task ends at its first tick.
void Engine::start_background_task(boost::asio::any_io_executor runtime) {
    rt::CancellationToken token;
    {
        std::lock_guard lock(own_tasks_mutex_);
        if (background_) return;
        background_ = shutdown_.child();
        token = *background_;
    }
    // On the runtime's own executor rather than a strand of the task set: the task hands
    // work to the blocking pool on every poll, and nothing else runs beside it.
    qx::rt::spawn_detached(runtime,
                           engine_background_task(weak_from_this(), std::move(token), runtime_clock_,
                                                  background_period(options_.poll_interval_ms)));
}

OverlayFlags Engine::overlay_flags() const {
    std::lock_guard lock(overlay_flags_mutex_);
    return overlay_flags_;
}

}  // namespace qx::engine
