#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qx/audio/audio_ring.hpp"
#include "qx/audio/gain_cell.hpp"
#include "qx/audio/stream_counters.hpp"

namespace qx::audio {

// One input of a RenderSource: a ring read at a smoothed gain.
struct MixSource {
    enum class Mode : std::uint8_t {
        PlayAll = 0,        // play everything that is queued
        LatencyCapped = 1,  // never let more than `max_queued` frames wait
    };

    // `current_gain` starts at the cell's value.
    MixSource(Mode mode, std::uint64_t max_queued, RingConsumer ring, std::shared_ptr<GainCell> gain);

    Mode mode;
    std::uint64_t max_queued;  // frames; LatencyCapped only
    RingConsumer ring;
    std::shared_ptr<GainCell> gain;  // the target gain, written by the engine
    float current_gain;              // the smoothed gain applied; render thread only
};

// What a render stream plays: mixes its sources into each requested block. Moved into
// the stream when it opens; touched only by the stream's thread from then on.
//
// Each source's gain follows its cell through a one-pole ramp per sample (coefficient
// 0.002: 63 % of a step after 500 samples, 99 % after about 2300), so gain changes
// never click; a source with nothing queued jumps straight to its target.
class RenderSource {
public:
    // The per-sample smoothing coefficient of the gain ramp.
    static constexpr float kGainSmoothing = 0.002F;
    // The frames a LatencyCapped source lets wait in this system (100 ms at 48000 Hz).
    static constexpr std::uint64_t kMaxQueued = 4800;

    RenderSource(std::vector<MixSource> sources, std::shared_ptr<StreamCounters> counters);
    RenderSource(const RenderSource&) = delete;
    RenderSource& operator=(const RenderSource&) = delete;

    // Fills `out` with the sum of the sources at their smoothed gains, clamped to
    // [-1, 1]; frames no source can give are silence and are counted in
    // `missing_frames`, frames a latency-capped source skips in `capped_frames`. No
    // lock, no allocation, no system call (but the clock, when a flow probe is installed).
    void render(std::span<float> out) noexcept;

    [[nodiscard]] const std::shared_ptr<StreamCounters>& counters() const noexcept { return counters_; }
    // The sources, for inspection (their current gains).
    [[nodiscard]] const std::vector<MixSource>& sources() const noexcept { return sources_; }

private:
    std::vector<MixSource> sources_;
    std::shared_ptr<StreamCounters> counters_;
};

}  // namespace qx::audio
