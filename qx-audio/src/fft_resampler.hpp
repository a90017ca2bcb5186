#pragma once

// The converter behind Resampler: an FFT-based synchronous resampler for one channel
// with a fixed input size per call.
//
// Input is cut into blocks of B_in frames, with B_in / B_out = input rate / output
// rate exactly. Each block is zero-padded to N_in frames and taken to the frequency
// domain, multiplied there by a Kaiser-windowed sinc low-pass of N_in - B_in + 1 taps
// (so the product is the block's exact linear convolution, with no wrap-around), and
// the spectrum is cut or zero-extended to the bins of N_out = N_in * out / in frames
// before the inverse transform: the band-limited values of the filtered block on the
// output grid. The filter stops at the lower of the two Nyquist frequencies, so cutting
// the spectrum drops only what it has already removed. The first B_out output frames
// of a block, plus what earlier blocks left over, are the block's output; the other
// N_out - B_out frames are overlap-added into the following blocks.
//
// Sizes: whenever the call's chunk holds whole periods of the rate ratio, the block is
// the chunk and N_in is the smallest length below 2 * B_in for which both transforms
// have a fast size (see Fft::is_fast_size) and the filter gets enough taps for its
// pass band to reach 85% of the lower Nyquist frequency at a 100 dB stop band (48 kHz
// -> 16 or 24 kHz: N_in = 768, 289 taps; 24 kHz -> 48 kHz: N_in = 384, 145 taps;
// 3 ms of delay). The filter takes all N_in - B_in + 1 taps the block leaves room for,
// for the narrowest transition band. Ratios with no such length (44.1 kHz -> 48 kHz,
// for one) keep N_in = 2 * B_in, a filter of B_in + 1 taps, and slower transforms
// (scalar passes for lengths with other prime factors). The output lags the input by
// the filter's delay, (taps - 1) / 2 input frames. Every buffer is allocated in the
// constructor.
//
// The real transforms are done as complex ones of half the length on the frames taken
// in pairs, with the unpacking, the filter and the packing for the inverse merged into
// one sweep over the spectrum (see convert_block).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "fft.hpp"

namespace qx::audio::detail {

class FftResampler {
public:
    // A converter taking `chunk` input frames per call; an error text when the rates
    // cannot be converted (a rate of 0, a ratio needing blocks of over a million frames).
    [[nodiscard]] static std::expected<std::unique_ptr<FftResampler>, std::string> create(std::uint32_t input_rate,
                                                                                          std::uint32_t output_rate,
                                                                                          std::size_t chunk);
    FftResampler(const FftResampler&) = delete;
    FftResampler& operator=(const FftResampler&) = delete;

    // The most frames one call can produce (the size `out` needs).
    [[nodiscard]] std::size_t max_output() const noexcept { return block_out_; }
    // The filter's length in taps and the delay it puts on the output, in input frames.
    [[nodiscard]] std::size_t taps() const noexcept { return n_in_ - block_in_ + 1; }
    [[nodiscard]] double delay() const noexcept { return static_cast<double>(n_in_ - block_in_) / 2.0; }

    // Converts exactly `chunk` frames from `in`; writes the frames produced to `out`
    // and returns their count (B_out for every completed block).
    std::size_t process(const float* in, float* out) noexcept;

private:
    FftResampler(std::size_t chunk, std::size_t block_in, std::size_t block_out, std::size_t n_in, std::size_t n_out);
    void design_filter(double input_rate, double output_rate);
    void convert_block(const float* block, float* out) noexcept;

    // Complex values in split form.
    struct Spectrum {
        explicit Spectrum(std::size_t n) : re(n, 0.0F), im(n, 0.0F) {}
        std::vector<float> re;
        std::vector<float> im;
    };

    std::size_t chunk_;      // input frames per call
    std::size_t block_in_;   // B_in
    std::size_t block_out_;  // B_out
    std::size_t n_in_;       // N_in
    std::size_t n_out_;      // N_out
    std::size_t m_in_;       // N_in / 2: the complex transform's length
    std::size_t m_out_;      // N_out / 2
    std::size_t bins_;       // spectrum bins carried over: those below the lower Nyquist frequency
    std::size_t filled_ = 0; // input frames gathered in time_in_ for the next block

    Fft forward_;                  // m_in points
    Fft inverse_;                  // m_out points
    std::vector<float> time_in_;   // B_in, when a block spans several calls
    Spectrum z_;                   // m_in: the transform of the block's frames in pairs
    Spectrum zo_;                  // m_out: the output's packed spectrum
    Spectrum halves_;              // m_out: its inverse, the output's even and odd frames
    Spectrum p_, q_;               // bins_: the filter with the forward unpacking
    Spectrum c_, d_;               // m_out: the inverse packing
    std::vector<float> sweep_;     // the same for the vector sweep, in its order
    std::vector<float> overlap_;   // N_out - B_out: the last block's tail, added to the next output
};

}  // namespace qx::audio::detail
