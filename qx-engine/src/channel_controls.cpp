/*
 * Works out, without locks or side effects, what a session's controls should be from its channels,
 * languages, status and provider phases. The chosen channels are first reduced to what the
 * languages allow, and the plan then derives gains, meter switches, usage mode and stream modes
 * from that. The overlay's visibility is a separate rule over policy, flags and status.
 */
#include "qx/engine/channel_controls.hpp"

#include <algorithm>

#include "qx/model/language.hpp"

namespace qx::engine {

// Each test asks whether the field was given, not whether it is true: an update holding listen =
// false turns listening off, while an absent one leaves it alone.
void apply_channel_update(ChannelState& channels, const ChannelUpdate& update) {
    if (update.subtitles) channels.subtitles = *update.subtitles;
    if (update.listen) channels.listen = *update.listen;
    if (update.speak_mode) channels.speak_mode = *update.speak_mode;
    if (update.mic_muted) channels.mic_muted = *update.mic_muted;
}

ChannelState bounded_channels(ChannelState channels) noexcept {
    channels.original_volume_percent = std::min(channels.original_volume_percent, kMaxOriginalVolumePercent);
    return channels;
}

// Translated listening is spoken in the user's own language and speaking in the other side's. The
// stored choice is untouched, so it takes effect again once the language has speech.
bool effective_listen(const LanguagePair& languages, const ChannelState& channels) noexcept {
    return channels.listen && speech_supported(languages.mine);
}

SpeakMode effective_speak_mode(const LanguagePair& languages, SpeakMode chosen) noexcept {
    return speech_supported(languages.theirs) ? chosen : SpeakMode::Off;
}

namespace {

UsageMode usage_mode(const ControlInputs& in, bool listen, bool can_speak, bool running) noexcept {
    if (!running) return UsageMode::None;
    const bool them_ok = in.them_phase != ProviderPhase::Failed;
    const bool me_ok = in.me_phase != ProviderPhase::Failed;
    const bool subtitles = in.channels.subtitles && them_ok;
    // Without speaking, only the "them" side counts, and listening outranks subtitles.
    if (!can_speak || !in.has_me_stream) {
        if (listen && them_ok) return UsageMode::Listening;
        return subtitles ? UsageMode::SubtitlesOnly : UsageMode::None;
    }
    // If listening is on and only the "me" provider failed, the result is Listening; with
    // listening off and "me" working it is Speaking, even when subtitles are shown.
    if (listen && them_ok) return me_ok ? UsageMode::ListeningAndSpeaking : UsageMode::Listening;
    if (me_ok) return UsageMode::Speaking;
    return subtitles ? UsageMode::SubtitlesOnly : UsageMode::None;
}

}  // namespace

ControlPlan plan_controls(const ControlInputs& in) noexcept {
    const ChannelState& ch = in.channels;
    const bool listen = effective_listen(in.languages, ch);
    const SpeakMode speak = effective_speak_mode(in.languages, ch.speak_mode);
    // Any status but Paused counts as running here.
    const bool running = in.status != SessionStatus::Paused;
    const bool hearing = listen && running;
    const bool can_speak = !ch.mic_muted && speak != SpeakMode::Off && in.virtual_mic_ready;
    const bool speaking = can_speak && running;
    const bool talking = speaking && (speak == SpeakMode::Continuous || ch.push_to_talk_pressed);

    ControlPlan plan;
    plan.gains.listen_translated = hearing ? 1.0F : 0.0F;
    // While hearing, 30 percent gives a gain of 0.3. When listening is off or paused, the original
    // plays at full level whatever the chosen volume, so the user still hears the meeting.
    plan.gains.listen_original =
        hearing ? std::max(static_cast<float>(ch.original_volume_percent) / 100.0F, 0.0F) : 1.0F;
    plan.gains.feed_translated = speaking ? 1.0F : 0.0F;
    if (ch.mic_muted) {
        plan.gains.feed_microphone = 0.0F;
    } else if (speaking) {
        // After push-to-talk is released the real voice stays silent until the translated backlog
        // reaches 0, so that the two do not overlap in the feed.
        plan.gains.feed_microphone = (talking || in.me_backlog_samples != 0) ? 0.0F : 1.0F;
    } else {
        plan.gains.feed_microphone = 1.0F;
    }

    // Subtitles alone also need the meeting audio sent, even though nothing is played.
    plan.meters.them_send_audio = running && (ch.subtitles || listen);
    plan.meters.them_play_output = hearing;
    plan.meters.me_send_audio = talking;
    plan.meters.me_play_output = speaking;

    plan.usage = usage_mode(in, listen, can_speak, running);
    const bool in_use = plan.usage != UsageMode::None;
    plan.them_mode = StreamMode{.active = in_use,
                                .speech = speech_supported(in.languages.mine),
                                .clone_voice = in.listen_original_voice};
    // With no "me" stream its mode stays empty. Pausing makes the usage None and so the stream
    // inactive, although can_speak itself ignores the pause.
    if (in.has_me_stream) {
        plan.me_mode = StreamMode{.active = can_speak && in_use,
                                  .speech = can_speak,
                                  .clone_voice = in.voice_clone_enabled && in.voice_clone_consented};
    }
    return plan;
}

// Suppression, a Never policy or a session neither live nor paused beats an explicit request.
// Otherwise a live session under Auto shows the overlay once the main window is off screen.
bool overlay_visible(OverlayPolicy policy, const OverlayFlags& flags, SessionStatus status) noexcept {
    const bool session_shown = status == SessionStatus::Live || status == SessionStatus::Paused;
    const bool hidden_forced = flags.overlay_suppressed || policy == OverlayPolicy::Never || !session_shown;
    if (hidden_forced) return false;
    return flags.overlay_requested || (policy == OverlayPolicy::Auto && !flags.main_window_on_screen);
}

}  // namespace qx::engine
