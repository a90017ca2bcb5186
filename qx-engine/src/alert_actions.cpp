// The buttons of an alert: each action changes settings or channels, restarts the
// session or asks the shell for a window operation; a done action clears its alert.

#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "qx/engine/engine.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/start_session_request.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/log.hpp"

namespace qx::engine {

namespace {

constexpr std::string_view kTarget = "qx_engine::engine";
constexpr std::string_view kConnectStep = "/onboarding?step=connect";

// The privacy pane an alert points at: the missing permission's, else screen capture.
audio::PermissionKind pane_of(const std::optional<AlertKind>& kind) {
    if (kind) {
        if (const auto* p = std::get_if<AlertKind::PermissionMissing>(&kind->value)) return p->permission;
    }
    return audio::PermissionKind::SystemAudio;
}

}  // namespace

boost::asio::awaitable<std::expected<void, AppError>> Engine::run_alert_action(std::string alert_id,
                                                                                AlertAction action) {
    using Result = std::expected<void, AppError>;
    using A = AlertAction;

    // The alert's kind, when one with this id is active; its action is then marked as
    // running. An alert's action runs once: a second press (from another window, or
    // while the first still runs) on an alert whose action runs, or on one cleared since
    // its id was handed out, is answered without acting. An id never handed out names no
    // alert; its action runs all the same.
    struct Lookup {
        std::optional<AlertKind> kind;
        bool act = true;
        bool marked = false;  // the alert's action is marked as running
    };
    const Lookup found = with_alerts([&](ActiveAlerts& alerts) -> Lookup {
        for (const auto& [key, alert] : alerts.entries) {
            if (alert.id != alert_id) continue;
            if (const auto [it, inserted] = alerts.acting.try_emplace(alert_id, false); !inserted) {
                it->second = true;
                return {std::nullopt, false, false};
            }
            return {alert.kind, true, true};
        }
        return {std::nullopt, !alerts.handed_out(alert_id), false};
    });
    if (!found.act) {
        log::info(kTarget, "alert action already run", {{"alert", alert_id}, {"action", alert_action_word(action)}});
        co_return Result();
    }
    const std::optional<AlertKind>& kind = found.kind;
    // However the action ends (also when its task is dropped), the alert takes actions
    // again. A window whose press was answered without acting took the alert off its
    // list; when the action failed and left the alert active, it is announced again so
    // that every window shows it.
    struct Acting {
        Engine* engine;
        const std::string* id;  // null: nothing was marked
        ~Acting() {
            if (id == nullptr) return;
            engine->with_alerts([this](ActiveAlerts& alerts) {
                const auto node = alerts.acting.extract(*id);
                if (node.empty() || !node.mapped()) return;
                for (const auto& [key, alert] : alerts.entries) {
                    if (alert.id == *id) engine->sink().emit(UiEvent::AlertRaised{alert});
                }
            });
        }
    } const acting{this, found.marked ? &alert_id : nullptr};

    // A settings change the user asked for from the alert (edit_settings_for_alert): one
    // that cannot be saved is logged and the action goes on. The change is made on the
    // settings as they are at the write, so a change saved meanwhile (a new language
    // pair) stays.
    auto show_main = [this](std::string_view route) {
        sink_->emit(UiEvent::Ui{UiCommand::ShowMainWindow{std::string(route)}});
    };

    switch (action) {
        case A::Dismiss:
        case A::KeepOverlayVisible: break;
        case A::HideOverlayWhileSharing: {
            std::function<void(Settings&)> hide = [](Settings& s) { s.overlay.hide_while_screen_sharing = true; };
            co_await edit_settings_for_alert(std::move(hide));
            with_overlay_flags([](OverlayFlags& flags) {
                flags.overlay_requested = false;
                flags.overlay_suppressed = true;
            });
            refresh_overlay();
            break;
        }
        case A::MoveOverlayToOtherDisplay: sink_->emit(UiEvent::Ui{UiCommand::MoveOverlayToOtherDisplay{}}); break;
        case A::RestartTranslation: {
            // The published session again, whether or not one was running.
            const StartSessionRequest request = with_state([](const SessionState& s) { return restart_request(s); });
            auto stopped = co_await stop_session(StopCaller::Restart);
            (void)stopped;
            auto started = co_await start_session(request);
            if (!started) co_return Result(std::unexpect, std::move(started.error()));
            break;
        }
        case A::UseRealMicrophone:
            set_channel(ChannelUpdate{.speak_mode = SpeakMode::Off});
            show_main(kConnectStep);
            break;
        case A::OpenSystemSettings:
            sink_->emit(UiEvent::Ui{UiCommand::OpenUrl{privacy_settings_url(pane_of(kind))}});
            break;
        case A::ShowSetupGuide: show_main(kConnectStep); break;
        case A::ResumeListen: set_channel(ChannelUpdate{.listen = true}); break;
        case A::KeepContinuousSpeak: set_channel(ChannelUpdate{.speak_mode = SpeakMode::Continuous}); break;
        case A::UseStandardVoice: {
            std::function<void(Settings&)> standard = [](Settings& s) { s.voice_clone_enabled = false; };
            co_await edit_settings_for_alert(std::move(standard));
            break;
        }
        case A::OpenProviderSettings:
        case A::OpenAccount: show_main("/settings/account"); break;
        case A::SignIn: show_main("/"); break;
        case A::OpenUpdateSettings: show_main("/settings/update"); break;
    }

    // Done: the alert goes away (an unknown id sends nothing).
    with_alerts([&](ActiveAlerts& alerts) { clear_alert(alerts, alert_id); });
    co_return Result();
}

}  // namespace qx::engine
