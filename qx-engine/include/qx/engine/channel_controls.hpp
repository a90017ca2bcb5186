#pragma once

// The rules behind the user's channel switches, as pure functions of their inputs, so
// that the engine's operations only gather the inputs under their locks and write the
// results into the running session.
//
// The channel state is one record for the whole session; what it means for the audio
// path depends on whether translated speech exists into each language (`mine` for
// listening to the meeting's translation, `theirs` for speaking), on the session's
// status (paused mutes everything translated), on whether the virtual microphone's
// feed opened and on the provider statuses (a failed direction is not counted as used).
//
//     ControlPlan plan = plan_controls(ControlInputs{.languages = s.languages, .channels = s.channels,
//                                                    .status = s.status, ...});
//     gains.listen_translated->store(plan.gains.listen_translated);
//     them_mode->send_if_changed(plan.them_mode);

#include <cstdint>
#include <optional>

#include "qx/engine/overlay_flags.hpp"
#include "qx/engine/session_state.hpp"
#include "qx/engine/stream_mode.hpp"
#include "qx/engine/usage_mode.hpp"
#include "qx/model/channel_state.hpp"
#include "qx/model/language_pair.hpp"
#include "qx/model/overlay_policy.hpp"
#include "qx/model/speak_mode.hpp"

namespace qx::engine {

// A change of some of the channel switches; each given field replaces the published one.
struct ChannelUpdate {
    std::optional<bool> subtitles;
    std::optional<bool> listen;
    std::optional<SpeakMode> speak_mode;
    std::optional<bool> mic_muted;

    friend bool operator==(const ChannelUpdate&, const ChannelUpdate&) = default;
};

// Writes the given fields of `update` into `channels`.
void apply_channel_update(ChannelState& channels, const ChannelUpdate& update);

// The loudest the meeting's own voice plays under its translation: as loud as it came.
inline constexpr std::uint8_t kMaxOriginalVolumePercent = 100;

// `channels` as the engine keeps them: the original voice's volume at most
// kMaxOriginalVolumePercent, whatever the caller asked for.
[[nodiscard]] ChannelState bounded_channels(ChannelState channels) noexcept;

// Listening to the meeting's translation counts only when speech exists in `mine`.
[[nodiscard]] bool effective_listen(const LanguagePair& languages, const ChannelState& channels) noexcept;

// The speak mode in effect: the chosen one when speech exists in `theirs`, else off.
[[nodiscard]] SpeakMode effective_speak_mode(const LanguagePair& languages, SpeakMode chosen) noexcept;

// Everything the controls are derived from, copied out of the engine's state, settings
// and session controls.
struct ControlInputs {
    LanguagePair languages;
    ChannelState channels;
    SessionStatus status = SessionStatus::Live;
    ProviderPhase them_phase = ProviderPhase::Off;
    ProviderPhase me_phase = ProviderPhase::Off;
    bool virtual_mic_ready = false;            // the session's virtual-microphone feed opened
    bool has_me_stream = false;                // the session runs a "me" stream (has its mode sender)
    std::uint64_t me_backlog_samples = 0;      // translated speech still queued for the feed
    bool listen_original_voice = false;        // setting listenOriginalVoice
    bool voice_clone_enabled = false;          // setting voiceCloneEnabled
    bool voice_clone_consented = false;        // setting voiceCloneConsentUnixMs is present
};

// The four gains of the session's audio controls, each in [0, 1].
struct GainValues {
    float listen_translated = 0.0F;
    float listen_original = 1.0F;
    float feed_translated = 0.0F;
    float feed_microphone = 1.0F;

    friend bool operator==(const GainValues&, const GainValues&) = default;
};

// The switches of the two stream meters.
struct MeterSwitches {
    bool them_send_audio = false;
    bool them_play_output = false;
    bool me_send_audio = false;
    bool me_play_output = false;

    friend bool operator==(const MeterSwitches&, const MeterSwitches&) = default;
};

// What the controls of a running session should be.
struct ControlPlan {
    GainValues gains;
    MeterSwitches meters;
    UsageMode usage = UsageMode::None;
    StreamMode them_mode;
    std::optional<StreamMode> me_mode;  // only when the session runs a "me" stream

    friend bool operator==(const ControlPlan&, const ControlPlan&) = default;
};

// Derives the controls:
//   listen' = listen with speech in `mine`; speak' = the effective speak mode;
//   running = not paused; hearing = listen' and running;
//   can_speak = not muted, speak' not off, feed ready; speaking = can_speak and running;
//   talking = speaking and (continuous, or push-to-talk pressed).
// Gains: translated listening 1 while hearing; original voice at the volume percentage
// while hearing, else full; translated feed 1 while speaking; real microphone 0 when
// muted, and while speaking 0 during talking or while translated speech is queued.
// The usage mode is none while paused, and otherwise counts only directions that have
// not failed. The "them" mode is active whenever anything is in use; the "me" mode
// while it can speak and anything is in use.
[[nodiscard]] ControlPlan plan_controls(const ControlInputs& in) noexcept;

// The overlay rule: hidden while suppressed, with the policy "never", or when no session
// is live or paused; otherwise shown when requested or, with the policy "auto", while
// the main window is off screen.
[[nodiscard]] bool overlay_visible(OverlayPolicy policy, const OverlayFlags& flags, SessionStatus status) noexcept;

}  // namespace qx::engine
