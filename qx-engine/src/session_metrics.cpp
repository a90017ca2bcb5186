/*
 * Reads the atomic counters of the two stream meters, "them" and "me", into plain structs and
 * writes those structs as JSON. Each counter is loaded on its own with relaxed ordering, so a
 * reading can mix values from slightly different moments. The JSON overloads nest through the
 * library's conversion, and ordered_json keeps the keys in the order they are assigned.
 */
#include "qx/engine/session_metrics.hpp"

#include <nlohmann/json.hpp>

#include "qx/engine/stream_meter.hpp"
#include "qx/json.hpp"

namespace qx::engine {
namespace {

constexpr std::uint64_t kSampleRate = 48000;

nlohmann::ordered_json optional_u64(const std::optional<std::uint64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A zero in a meter's time field counts as not measured yet; it becomes an empty optional here and
// null in the JSON.
std::optional<std::uint64_t> non_zero(std::uint64_t v) { return v != 0 ? std::optional(v) : std::nullopt; }

}  // namespace

StreamMetrics stream_metrics_from(const StreamMeter& meter) {
    StreamMetrics m;
    m.first_text_ms = non_zero(meter.first_text_ms.load(std::memory_order_relaxed));
    m.first_audio_ms = non_zero(meter.first_audio_ms.load(std::memory_order_relaxed));
    if (m.first_audio_ms) {
        const std::uint64_t backlog = meter.backlog_samples.load(std::memory_order_relaxed);
        // Multiplying before dividing keeps short backlogs from truncating to zero: 4800 samples
        // give 4800 * 1000 / 48000 = 100 ms, and with first audio at 700 ms the lag is 800 ms.
        // Without first audio the lag stays empty.
        m.lag_ms = backlog * 1000 / kSampleRate + *m.first_audio_ms;
    }
    m.reconnects = meter.reconnects.load(std::memory_order_relaxed);
    m.dropped_frames = meter.unsent_frames.load(std::memory_order_relaxed);
    return m;
}

SessionMetrics session_metrics_from(const StreamMeter& them, const StreamMeter& me) {
    return SessionMetrics{stream_metrics_from(them), stream_metrics_from(me)};
}

SessionLevels session_levels_from(const StreamMeter& them, const StreamMeter& me) {
    constexpr auto relaxed = std::memory_order_relaxed;
    // The first two readings take the meter's voice flag; the translated two count as speaking
    // while their backlog holds samples.
    return SessionLevels{
        LevelReading{them.input_level_db.load(relaxed), them.voice_active.load(relaxed)},
        LevelReading{me.input_level_db.load(relaxed), me.voice_active.load(relaxed)},
        LevelReading{them.output_level_db.load(relaxed), them.backlog_samples.load(relaxed) != 0},
        LevelReading{me.output_level_db.load(relaxed), me.backlog_samples.load(relaxed) != 0},
    };
}

void to_json(nlohmann::ordered_json& j, const LevelReading& reading) {
    j = nlohmann::ordered_json::object();
    j["rmsDb"] = json::f32(reading.rms_db);
    j["speaking"] = reading.speaking;
}

void to_json(nlohmann::ordered_json& j, const SessionLevels& levels) {
    j = nlohmann::ordered_json::object();
    j["them"] = levels.them;
    j["me"] = levels.me;
    j["themTranslated"] = levels.them_translated;
    j["meTranslated"] = levels.me_translated;
}

void to_json(nlohmann::ordered_json& j, const StreamMetrics& metrics) {
    j = nlohmann::ordered_json::object();
    j["firstTextMs"] = optional_u64(metrics.first_text_ms);
    j["firstAudioMs"] = optional_u64(metrics.first_audio_ms);
    j["lagMs"] = optional_u64(metrics.lag_ms);
    j["reconnects"] = metrics.reconnects;
    j["droppedFrames"] = metrics.dropped_frames;
}

void to_json(nlohmann::ordered_json& j, const SessionMetrics& metrics) {
    j = nlohmann::ordered_json::object();
    j["them"] = metrics.them;
    j["me"] = metrics.me;
}

}  // namespace qx::engine
