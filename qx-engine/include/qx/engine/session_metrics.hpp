#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace qx::engine {

struct StreamMeter;

// One level reading: {rmsDb: dBFS in [-100, 0], speaking}.
struct LevelReading {
    float rms_db = -100.0F;
    bool speaking = false;

    friend bool operator==(const LevelReading&, const LevelReading&) = default;
};

// The four levels of a session (UiEvent::Levels). JSON keys in this order: them, me,
// themTranslated, meTranslated.
struct SessionLevels {
    LevelReading them;
    LevelReading me;
    LevelReading them_translated;
    LevelReading me_translated;

    friend bool operator==(const SessionLevels&, const SessionLevels&) = default;
};

// Latency and loss figures of one direction. JSON keys in this order: firstTextMs,
// firstAudioMs, lagMs (each null when absent), reconnects, droppedFrames.
struct StreamMetrics {
    std::optional<std::uint64_t> first_text_ms;
    std::optional<std::uint64_t> first_audio_ms;
    std::optional<std::uint64_t> lag_ms;
    std::uint32_t reconnects = 0;
    std::uint64_t dropped_frames = 0;

    friend bool operator==(const StreamMetrics&, const StreamMetrics&) = default;
};

// The figures of both directions (UiEvent::Metrics). JSON {them, me}.
struct SessionMetrics {
    StreamMetrics them;
    StreamMetrics me;

    friend bool operator==(const SessionMetrics&, const SessionMetrics&) = default;
};

// A direction's metrics from its meter: first text and first audio when non-zero, lag
// (only with a first-audio value) = backlog × 1000 / 48000 (integer) + first audio,
// reconnects, and dropped frames = unsent frames.
[[nodiscard]] StreamMetrics stream_metrics_from(const StreamMeter& meter);

// Both directions' metrics from their meters.
[[nodiscard]] SessionMetrics session_metrics_from(const StreamMeter& them, const StreamMeter& me);

// The four level readings from the two meters: input levels with the voice gates, and
// output levels speaking while the direction's backlog is not empty.
[[nodiscard]] SessionLevels session_levels_from(const StreamMeter& them, const StreamMeter& me);

void to_json(nlohmann::ordered_json& j, const LevelReading& reading);
void to_json(nlohmann::ordered_json& j, const SessionLevels& levels);
void to_json(nlohmann::ordered_json& j, const StreamMetrics& metrics);
void to_json(nlohmann::ordered_json& j, const SessionMetrics& metrics);

}  // namespace qx::engine
