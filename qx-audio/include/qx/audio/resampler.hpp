#pragma once

// A streaming sample-rate converter for one channel of 32-bit float audio.
//
// Input is converted in fixed steps of `chunk` frames (10 ms of input; 1 frame below
// 200 Hz) by an FFT-based synchronous resampler, so each step gives the same number of
// output frames: exactly chunk * out / in whenever that is a whole number (160 per
// 480 frames from 48000 to 16000 Hz, 480 per 240 frames from 24000 to 48000 Hz).
// Input short of a step waits in `pending` for the next call. Equal rates pass the
// input through untouched. The converter's filter delays the output by half its length
// and nothing more: 3 ms between 48000, 24000 and 16000 Hz (144 frames at 48000 Hz)
// and for other ratios with fitting transform sizes; otherwise half a conversion block,
// which is the step (so 5 ms) whenever the step holds whole periods of the ratio.
// Callers do not compensate.
//
//     auto rs = Resampler::create(48000, 16000);       // AudioError on a rate of 0
//     std::vector<float> out;
//     rs->process(block, out);                          // appends what is ready
//
// One per direction and user: owned by its task, never shared. Buffers are allocated
// at construction; `process` allocates only when `pending` or `out` must grow.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "qx/audio/audio_error.hpp"

namespace qx::audio {

namespace detail {
class FftResampler;
}

class Resampler {
public:
    // A converter from `input_rate` to `output_rate` (Hz). Fails with
    // AudioError::Resampler when the converter cannot be built (a rate of 0).
    [[nodiscard]] static std::expected<Resampler, AudioError> create(std::uint32_t input_rate,
                                                                     std::uint32_t output_rate);

    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();

    // Converts every whole chunk of (pending + input) and appends the frames produced to
    // the end of `output`, which is never shortened; keeps the remainder (fewer than
    // `chunk` frames) for the next call.
    std::expected<void, AudioError> process(std::span<const float> input, std::vector<float>& output);

    // Input frames per conversion step.
    [[nodiscard]] std::size_t chunk() const noexcept { return chunk_; }
    // Input frames waiting for a whole step.
    [[nodiscard]] std::size_t pending() const noexcept { return pending_.size(); }
    // Whether the rates are equal and input passes through.
    [[nodiscard]] bool is_passthrough() const noexcept { return converter_ == nullptr; }

private:
    Resampler(std::size_t chunk, std::unique_ptr<detail::FftResampler> converter);

    std::size_t chunk_;                                // input frames per step
    std::unique_ptr<detail::FftResampler> converter_;  // null: pass-through
    std::vector<float> pending_;                       // unconverted input, < chunk_ between calls
};

}  // namespace qx::audio
