#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx {

// How the user's translated speech reaches the meeting: never, while push-to-talk is
// held, or all the time. Words "off", "pushToTalk", "continuous".
enum class SpeakMode : std::uint8_t { Off = 0, PushToTalk = 1, Continuous = 2 };

[[nodiscard]] constexpr std::string_view speak_mode_word(SpeakMode m) noexcept {
    switch (m) {
        case SpeakMode::Off: return "off";
        case SpeakMode::PushToTalk: return "pushToTalk";
        case SpeakMode::Continuous: return "continuous";
    }
    return "off";
}

// Parses one of the three words exactly (case-sensitive).
[[nodiscard]] constexpr std::optional<SpeakMode> parse_speak_mode(std::string_view w) noexcept {
    if (w == "off") return SpeakMode::Off;
    if (w == "pushToTalk") return SpeakMode::PushToTalk;
    if (w == "continuous") return SpeakMode::Continuous;
    return std::nullopt;
}

}  // namespace qx
