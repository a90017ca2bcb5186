#pragma once

// Pulls mono 48000 Hz samples from the render callback and writes them into a device's
// output buffers at the device's rate, the same sample in every channel.
//
//     auto render = std::make_shared<qxak::OutputRenderer>(callback, 44100.0);
//     render->render(*output);                // in the I/O procedure, real-time thread
//
// The device always receives exactly the frames its buffers hold: whatever the callback
// (or a failed conversion) does not supply is silence. Rates within 0.5 Hz of 48000 skip
// the converter.

#include <cstdint>
#include <optional>
#include <vector>

#include "qxak/audio_buffers.hpp"
#include "qxak/resampler.hpp"

namespace qxak {

class OutputRenderer {
public:
    // Throws QXAKError -8 "output sample rate is <rate>" for a rate that is not positive,
    // or the resampler's error.
    OutputRenderer(RenderCallback source, double output_rate);
    OutputRenderer(const OutputRenderer&) = delete;
    OutputRenderer& operator=(const OutputRenderer&) = delete;

    // Fills every buffer of `list` with its frame count of output.
    void render(simplat::BufferList& list);

    [[nodiscard]] bool converts() const { return resampler_.has_value(); }
    [[nodiscard]] const PullResampler* resampler() const { return resampler_ ? &*resampler_ : nullptr; }

private:
    RenderCallback source_;
    std::optional<PullResampler> resampler_;
    std::vector<float> mono_;
};

}  // namespace qxak
