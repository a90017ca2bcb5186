#pragma once

// The narrow faces of the engine that the session's tasks (and the engine's own
// background tasks) hold instead of the whole engine: the active alerts, the published
// state, and the running session's lifecycle. A task takes only the faces it uses, so
// its signature says what it may touch.
//
//     const EngineHandles handles = EngineHandles::of(engine);
//     handles.alerts.raise(AlertKind::DriverNotInstalled{}, AlertSeverity::Warning);
//     handles.state.update([](SessionState& s) { s.last_error.reset(); });
//     handles.state.publish();

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/app_error.hpp"
#include "qx/engine/alert.hpp"
#include "qx/engine/session_controls.hpp"
#include "qx/engine/session_state.hpp"
#include "qx/engine/stop_caller.hpp"
#include "qx/engine/ui_event.hpp"

namespace qx::audio {
class AudioBackend;
}

namespace qx::engine {

class Engine;

// The active alerts; every operation holds the alerts lock for its own span only.
class AlertsHandle {
public:
    explicit AlertsHandle(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    // Raises `kind` (an active alert with the same key is replaced and keeps its id);
    // answers the alert's id.
    std::string raise(AlertKind kind, AlertSeverity severity) const;
    // Raises the alert `build` makes under the alerts lock; `build` may read the
    // published state (the state lock nests inside the alerts lock, never the reverse).
    std::string raise_built(const std::function<AlertKind()>& build, AlertSeverity severity) const;
    // Clears, under one hold of the lock, every active alert `matches` accepts, each with
    // its own AlertCleared event.
    void clear_where(const std::function<bool(const Alert&)>& matches) const;

private:
    std::shared_ptr<Engine> engine_;
};

// The published state and the event sink it goes out through.
class StateHandle {
public:
    explicit StateHandle(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    // A copy of the published state.
    [[nodiscard]] SessionState state() const;
    // Runs `fn` under the state lock; publish after it returns.
    void update(const std::function<void(SessionState&)>& fn) const;
    // Emits the whole state (Engine::publish_state).
    void publish() const;
    // Hands one event to the user interface.
    void emit(UiEvent event) const;

private:
    std::shared_ptr<Engine> engine_;
};

// The running session as its tasks reach it: its live controls, the push of the
// published channels into it, the audio backend it runs on, and its stop.
class LifecycleHandle {
public:
    explicit LifecycleHandle(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    // The running session's controls, none without a session.
    [[nodiscard]] std::optional<SessionControls> controls() const;
    // Engine::apply_controls.
    void apply_controls() const;
    // The platform audio layer; may be null in tests.
    [[nodiscard]] const std::shared_ptr<audio::AudioBackend>& backend() const;
    // Engine::stop_session; `caller` as there.
    boost::asio::awaitable<std::expected<void, AppError>> stop(StopCaller caller = StopCaller::Outside) const;

private:
    std::shared_ptr<Engine> engine_;
};

// The three faces of one engine, for the tasks that use them all.
struct EngineHandles {
    AlertsHandle alerts;
    StateHandle state;
    LifecycleHandle lifecycle;

    [[nodiscard]] static EngineHandles of(const std::shared_ptr<Engine>& engine) {
        return EngineHandles{AlertsHandle(engine), StateHandle(engine), LifecycleHandle(engine)};
    }
};

}  // namespace qx::engine
