#pragma once

#include <cstdint>

namespace qx::engine {

// The desired usage of a metered session, one byte; None (255) when nothing is in use.
// Computed at session start and whenever the channel controls are applied, and handed
// to the meter.
enum class UsageMode : std::uint8_t {
    SubtitlesOnly = 0,
    Listening = 1,
    Speaking = 2,
    ListeningAndSpeaking = 3,
    None = 255,
};

}  // namespace qx::engine
