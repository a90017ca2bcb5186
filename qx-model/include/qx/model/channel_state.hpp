#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/speak_mode.hpp"

namespace qx {

// The channel switches of a session: one record for both directions (and one in the
// settings as `defaultChannels`). JSON keys in this order: subtitles, listen,
// speakMode, pushToTalkPressed, originalVolumePercent, micMuted.
struct ChannelState {
    bool subtitles = true;                     // show subtitles
    bool listen = true;                        // hear the translation of the meeting
    SpeakMode speak_mode = SpeakMode::PushToTalk;
    bool push_to_talk_pressed = false;
    std::uint8_t original_volume_percent = 20;  // percent of the original audio while translating
    bool mic_muted = false;                    // optional on read: absent reads false

    friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const ChannelState& value);
[[nodiscard]] std::expected<ChannelState, std::string> channel_state_from_json(const nlohmann::json& value);

}  // namespace qx
