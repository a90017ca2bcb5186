#pragma once

// The converter behind Resampler: an FFT-based synchronous resampler for one channel
// with a fixed input size per call.
//
// Input is cut into blocks of B_in frames, with B_in / B_out = input rate / output
// rate exactly. Each block is zero-padded to 2 * B_in and taken to the frequency
// domain, multiplied there by a Kaiser-windowed sinc low-pass of B_in + 1 taps (so the
// product is the block's exact linear convolution, with no wrap-around), and the
// spectrum is cut or zero-extended to 2 * B_out bins before the inverse transform: the
// band-limited values of the filtered block on the output grid. The filter stops at the
// lower of the two Nyquist frequencies, so cutting the spectrum drops only what it has
// already removed. Overlap-adding the blocks' halves gives the output, B_out frames per
// block. Every buffer is allocated in the constructor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

struct kiss_fftr_state;

namespace qx::audio::detail {

class FftResampler {
public:
    // A converter taking `chunk` input frames per call; an error text when the rates
    // cannot be converted (a rate of 0, a ratio needing blocks of over a million frames).
    [[nodiscard]] static std::expected<std::unique_ptr<FftResampler>, std::string> create(std::uint32_t input_rate,
                                                                                          std::uint32_t output_rate,
                                                                                          std::size_t chunk);
    ~FftResampler();
    FftResampler(const FftResampler&) = delete;
    FftResampler& operator=(const FftResampler&) = delete;

    // The most frames one call can produce (the size `out` needs).
    [[nodiscard]] std::size_t max_output() const noexcept { return block_out_; }

    // Converts exactly `chunk` frames from `in`; writes the frames produced to `out`
    // and returns their count (B_out for every completed block).
    std::size_t process(const float* in, float* out) noexcept;

private:
    struct Cpx {
        float r;
        float i;
    };
    FftResampler(std::size_t chunk, std::size_t block_in, std::size_t block_out);
    void design_filter(double input_rate, double output_rate);
    void convert_block(float* out) noexcept;

    std::size_t chunk_;      // input frames per call
    std::size_t block_in_;   // B_in
    std::size_t block_out_;  // B_out
    std::size_t filled_ = 0; // input frames gathered in time_in_ for the next block

    kiss_fftr_state* forward_ = nullptr;  // real FFT of 2 * B_in
    kiss_fftr_state* inverse_ = nullptr;  // real inverse FFT of 2 * B_out
    std::vector<float> time_in_;          // 2 * B_in: the block, then zeros
    std::vector<Cpx> spec_in_;            // B_in + 1 bins
    std::vector<Cpx> filter_;             // B_in + 1 bins, scaled by 1 / (2 * B_in)
    std::vector<Cpx> spec_out_;           // B_out + 1 bins
    std::vector<float> time_out_;         // 2 * B_out
    std::vector<float> overlap_;          // B_out: the previous block's tail
};

}  // namespace qx::audio::detail
