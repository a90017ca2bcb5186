/*
 * Forwards the calls of small handles to the engine behind them, so that code such as the meter
 * watch can raise alerts, change and publish state or stop the session through them.
 */
#include "qx/engine/engine_handles.hpp"

#include <utility>

#include "qx/engine/engine.hpp"
#include "qx/engine/event_sink.hpp"

namespace qx::engine {

std::string AlertsHandle::raise(AlertKind kind, AlertSeverity severity) const {
    return engine_->with_alerts(
        [&](ActiveAlerts& alerts) { return engine_->raise_alert(alerts, std::move(kind), severity); });
}

// The kind is built inside the with_alerts call, just before it is raised, not ahead of it as in
// raise.
std::string AlertsHandle::raise_built(const std::function<AlertKind()>& build, AlertSeverity severity) const {
    return engine_->with_alerts([&](ActiveAlerts& alerts) { return engine_->raise_alert(alerts, build(), severity); });
}

void AlertsHandle::clear_where(const std::function<bool(const Alert&)>& matches) const {
    engine_->with_alerts([&](ActiveAlerts& alerts) {
        for (const auto& id : alerts.ids_where(matches)) engine_->clear_alert(alerts, id);
    });
}

SessionState StateHandle::state() const { return engine_->state(); }

// Only changes the state; a caller such as stop_session_with_code calls publish once its changes
// are done.
void StateHandle::update(const std::function<void(SessionState&)>& fn) const { engine_->with_state(fn); }

void StateHandle::publish() const { engine_->publish_state(); }

void StateHandle::emit(UiEvent event) const { engine_->sink().emit(std::move(event)); }

std::optional<SessionControls> LifecycleHandle::controls() const { return engine_->controls(); }

void LifecycleHandle::apply_controls() const { engine_->apply_controls(); }

const std::shared_ptr<audio::AudioBackend>& LifecycleHandle::backend() const { return engine_->backend(); }

boost::asio::awaitable<std::expected<void, AppError>> LifecycleHandle::stop(StopCaller caller) const {
    // The coroutine's own copy: once it is taken, the stop no longer reads the handle, which may
    // go away while the stop is suspended.
    auto engine = engine_;
    co_return co_await engine->stop_session(caller);
}

}  // namespace qx::engine
