#pragma once

// What the OpenAI client does with each "session.output_audio.delta" of a session.
//
//   bool warned = false;   // one per provider session
//   auto events = apply_output_audio_rules(delta, warned, speech_output, item_id);
//   // at most one format warning per session; then a base64 warning, one Audio event,
//   // or nothing (an empty delta, or speech output off)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/providers/openai/server_event.hpp"
#include "qx/providers/provider_event.hpp"

namespace qx::providers::openai {

// The description the translated speech is expected to carry.
inline constexpr std::uint32_t kOutputSampleRate = 24000;
inline constexpr std::uint32_t kOutputChannels = 1;
inline constexpr std::string_view kOutputFormat = "pcm16";

// Whether the delta's description fits: a sample rate, channel count or format that is
// present must be 24000, 1 and exactly "pcm16"; absent ones fit.
[[nodiscard]] bool output_audio_format_matches(const ServerEvent::OutputAudioDelta& delta);

// "openai audio format Some(\"pcm16\") Some(16000) Hz xSome(2), expected pcm16 24000 Hz mono"
[[nodiscard]] std::string output_audio_format_warning(const ServerEvent::OutputAudioDelta& delta);

// The PCM bytes of a delta's canonical standard base64 text, or a description of why the
// text is not valid.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_output_audio(std::string_view base64);

// The events of one delta: the format warning when the delta does not fit and
// `audio_format_warned` was clear (it is then set); then, with speech output on, either
// the warning "openai audio delta is not valid base64: {why}", or an Audio event with
// the decoded bytes and `item_id`, or nothing for a delta that decodes to no bytes.
// A delta that does not fit is still decoded.
[[nodiscard]] std::vector<ProviderEvent> apply_output_audio_rules(const ServerEvent::OutputAudioDelta& delta,
                                                                  bool& audio_format_warned, bool speech_output,
                                                                  const std::optional<std::string>& item_id);

}  // namespace qx::providers::openai
