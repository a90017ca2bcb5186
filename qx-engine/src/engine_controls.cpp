// The engine's channel controls and the overlay rule: small operations that change the
// published channels or status, then push the whole state into the running session.

#include <algorithm>
#include <cstdint>

#include "qx/engine/channel_controls.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/ui_event.hpp"

namespace qx::engine {

void Engine::set_channel(const ChannelUpdate& update) {
    // The new channels, and whether a speak mode in effect was chosen.
    const bool speak_chosen = with_state([&](SessionState& s) {
        apply_channel_update(s.channels, update);
        return update.speak_mode && effective_speak_mode(s.languages, s.channels.speak_mode) != SpeakMode::Off;
    });
    // Speaking needs the virtual microphone's feed, which this session lacks.
    if (speak_chosen) {
        const std::optional<SessionControls> live = controls();
        if (live && !live->virtual_mic_ready) {
            with_alerts([&](ActiveAlerts& alerts) {
                raise_alert(alerts, AlertKind::DriverNotInstalled{}, AlertSeverity::Warning);
            });
        }
    }
    // 4.
    apply_controls();
    publish_state();
}

void Engine::set_push_to_talk(bool pressed) {
    const bool changed = with_state([&](SessionState& s) {
        if (s.channels.push_to_talk_pressed == pressed) return false;
        s.channels.push_to_talk_pressed = pressed;
        return true;
    });
    if (!changed) return;
    if (!pressed) {
        // The "me" stream asks its provider to finish the utterance.
        const std::optional<SessionControls> live = controls();
        if (live && live->me_meter) live->me_meter->flush_requested.store(true);
    }
    apply_controls();
    publish_state();
}

void Engine::set_original_volume(std::uint8_t percent) {
    with_state([&](SessionState& s) { s.channels.original_volume_percent = std::min(percent, kMaxOriginalVolumePercent); });
    apply_controls();
    publish_state();
}

std::expected<void, AppError> Engine::set_paused(SessionStatus target) {
    if (target != SessionStatus::Live && target != SessionStatus::Paused) {
        return std::unexpected(AppError::internal("a session can only be paused or resumed"));
    }
    const bool running = with_state([&](SessionState& s) {
        if (s.status != SessionStatus::Live && s.status != SessionStatus::Paused) return false;
        s.status = target;
        return true;
    });
    if (!running) return std::unexpected(AppError{"session.not_running", "no session running"});
    apply_controls();
    publish_state();
    return {};
}

void Engine::apply_controls() {
    // The state, then the session's handles, each under its own lock.
    const SessionState s = state();
    const std::optional<SessionControls> live = controls();
    if (!live) return;

    // The voice settings behind the stream modes.
    bool listen_original_voice = false;
    bool voice_clone_enabled = false;
    bool voice_clone_consented = false;
    {
        std::lock_guard lock(settings_mutex_);
        listen_original_voice = settings_.listen_original_voice;
        voice_clone_enabled = settings_.voice_clone_enabled;
        voice_clone_consented = settings_.voice_clone_consent_unix_ms.has_value();
    }

    // What the controls should be.
    const ControlPlan plan = plan_controls(ControlInputs{
        .languages = s.languages,
        .channels = s.channels,
        .status = s.status,
        .them_phase = s.them.status,
        .me_phase = s.me.status,
        .virtual_mic_ready = live->virtual_mic_ready,
        .has_me_stream = live->me_mode != nullptr,
        .me_backlog_samples = live->me_meter ? live->me_meter->backlog_samples.load() : 0,
        .listen_original_voice = listen_original_voice,
        .voice_clone_enabled = voice_clone_enabled,
        .voice_clone_consented = voice_clone_consented,
    });

    // The gains, read by the render threads.
    const AudioControls& gains = live->gains;
    if (gains.listen_translated) gains.listen_translated->store(plan.gains.listen_translated);
    if (gains.listen_original) gains.listen_original->store(plan.gains.listen_original);
    if (gains.feed_translated) gains.feed_translated->store(plan.gains.feed_translated);
    if (gains.feed_microphone) gains.feed_microphone->store(plan.gains.feed_microphone);

    // The meters' switches, read by the stream tasks.
    if (live->them_meter) {
        live->them_meter->send_audio.store(plan.meters.them_send_audio);
        live->them_meter->play_output.store(plan.meters.them_play_output);
    }
    if (live->me_meter) {
        live->me_meter->send_audio.store(plan.meters.me_send_audio);
        live->me_meter->play_output.store(plan.meters.me_play_output);
    }

    // The usage mode of a metered session; its watcher wakes only on a change.
    {
        std::lock_guard lock(usage_mutex_);
        if (usage_) usage_->desired.send_if_changed(plan.usage);
    }

    // The stream modes; a change makes the stream reconnect with the new mode.
    if (live->them_mode) live->them_mode->send_if_changed(plan.them_mode);
    if (live->me_mode && plan.me_mode) live->me_mode->send_if_changed(*plan.me_mode);
}

void Engine::refresh_overlay() {
    // The rule's inputs, one lock at a time.
    OverlayPolicy policy = OverlayPolicy::Auto;
    {
        std::lock_guard lock(settings_mutex_);
        policy = settings_.overlay_policy;
    }
    const OverlayFlags flags = overlay_flags();
    // The rule.
    bool visible = false;
    const bool changed = with_state([&](SessionState& s) {
        visible = overlay_visible(policy, flags, s.status);
        if (visible == s.overlay_visible) return false;
        s.overlay_visible = visible;
        return true;
    });
    // Only a change is announced.
    if (!changed) return;
    sink_->emit(UiEvent::Ui{UiCommand::SetOverlayVisible{visible}});
    publish_state();
}

void Engine::set_overlay_visible(bool requested) {
    with_overlay_flags([&](OverlayFlags& flags) { flags.overlay_requested = requested; });
    refresh_overlay();
}

}  // namespace qx::engine
