#pragma once

// How a usage travels to the product's server: the member "usage" of the open and
// heartbeat bodies carries one of five words.
//
//     usage_text(engine::UsageMode::ListeningAndSpeaking)   // "two_way"
//     usage_text(engine::UsageMode::None)                   // "off"

#include <string_view>

#include "qx/engine/usage_mode.hpp"

namespace qx::meter {

// "off", "subtitles", "listen", "speak" or "two_way"; any value outside the enumeration
// counts as off.
[[nodiscard]] std::string_view usage_text(engine::UsageMode usage) noexcept;

// The diagnostic name: "None", "Subtitles", "Listen", "Speak", "TwoWay".
[[nodiscard]] std::string_view usage_name(engine::UsageMode usage) noexcept;

}  // namespace qx::meter
