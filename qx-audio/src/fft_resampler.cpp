#include "fft_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include <fmt/core.h>
#include <kiss_fftr.h>

namespace qx::audio::detail {
namespace {

// The filter's stop-band attenuation in dB; it sets the Kaiser window and, with the
// block length, the width of the transition band below the lower Nyquist frequency.
constexpr double kStopBandDb = 100.0;
constexpr std::size_t kMaxBlock = std::size_t{1} << 20;

// The zeroth-order modified Bessel function of the first kind (power series).
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 64; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

}  // namespace

std::expected<std::unique_ptr<FftResampler>, std::string> FftResampler::create(std::uint32_t input_rate,
                                                                               std::uint32_t output_rate,
                                                                               std::size_t chunk) {
    if (input_rate == 0 || output_rate == 0) {
        return std::unexpected(fmt::format("invalid sample rates {} Hz -> {} Hz", input_rate, output_rate));
    }
    if (chunk == 0) return std::unexpected(std::string("input chunk of 0 frames"));
    const std::uint64_t g = std::gcd(input_rate, output_rate);
    const std::uint64_t p = input_rate / g;
    const std::uint64_t q = output_rate / g;
    // The block is the chunk whenever the chunk holds a whole number of p-frame periods
    // (then each call gives exactly chunk * q / p frames); otherwise the smallest such
    // block longer than the chunk, filled over several calls.
    const std::uint64_t periods = (chunk + p - 1) / p;
    const std::uint64_t block_in = periods * p;
    const std::uint64_t block_out = periods * q;
    if (block_in > kMaxBlock || block_out > kMaxBlock) {
        return std::unexpected(fmt::format("unsupported rate ratio {} Hz -> {} Hz", input_rate, output_rate));
    }
    std::unique_ptr<FftResampler> r(new FftResampler(chunk, block_in, block_out));
    r->design_filter(input_rate, output_rate);
    return r;
}

FftResampler::FftResampler(std::size_t chunk, std::size_t block_in, std::size_t block_out)
    : chunk_(chunk),
      block_in_(block_in),
      block_out_(block_out),
      forward_(kiss_fftr_alloc(static_cast<int>(2 * block_in), 0, nullptr, nullptr)),
      inverse_(kiss_fftr_alloc(static_cast<int>(2 * block_out), 1, nullptr, nullptr)),
      time_in_(2 * block_in, 0.0F),
      spec_in_(block_in + 1),
      filter_(block_in + 1),
      spec_out_(block_out + 1, Cpx{0.0F, 0.0F}),
      time_out_(2 * block_out, 0.0F),
      overlap_(block_out, 0.0F) {
    if (forward_ == nullptr || inverse_ == nullptr) throw std::bad_alloc();
}

FftResampler::~FftResampler() {
    kiss_fftr_free(forward_);
    kiss_fftr_free(inverse_);
}

void FftResampler::design_filter(double input_rate, double output_rate) {
    // A symmetric low-pass of B_in + 1 taps at the input rate, stopping at the lower
    // Nyquist frequency; its transition width follows from Kaiser's formula.
    const std::size_t taps = block_in_ + 1;
    const double order = static_cast<double>(taps - 1);
    const double stop = std::min(input_rate, output_rate) / 2.0;
    const double transition = (kStopBandDb - 7.95) / 14.36 * input_rate / order;
    double cutoff = stop - transition / 2.0;
    if (cutoff <= stop / 4.0) cutoff = stop / 2.0;  // blocks too short for the band: a gentle filter
    const double beta = 0.1102 * (kStopBandDb - 8.7);
    const double norm = 2.0 * cutoff / input_rate;
    const double centre = order / 2.0;
    const double i0_beta = bessel_i0(beta);

    std::vector<double> h(taps);
    for (std::size_t n = 0; n < taps; ++n) {
        const double x = (static_cast<double>(n) - centre) / centre;
        const double window = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - x * x))) / i0_beta;
        h[n] = norm * sinc(norm * (static_cast<double>(n) - centre)) * window;
    }
    // Unit gain at 0 Hz; the 1 / (2 * B_in) of the transform pair folded in.
    const double sum = std::accumulate(h.begin(), h.end(), 0.0);
    const double scale = 1.0 / (sum * 2.0 * static_cast<double>(block_in_));
    std::fill(time_in_.begin(), time_in_.end(), 0.0F);
    for (std::size_t n = 0; n < taps; ++n) time_in_[n] = static_cast<float>(h[n] * scale);
    kiss_fftr(forward_, time_in_.data(), reinterpret_cast<kiss_fft_cpx*>(filter_.data()));
    std::fill(time_in_.begin(), time_in_.end(), 0.0F);
}

std::size_t FftResampler::process(const float* in, float* out) noexcept {
    std::size_t produced = 0;
    std::size_t taken = 0;
    while (taken < chunk_) {
        const std::size_t n = std::min(chunk_ - taken, block_in_ - filled_);
        std::copy_n(in + taken, n, time_in_.data() + filled_);
        filled_ += n;
        taken += n;
        if (filled_ == block_in_) {
            convert_block(out + produced);
            produced += block_out_;
            filled_ = 0;
        }
    }
    return produced;
}

void FftResampler::convert_block(float* out) noexcept {
    // time_in_[B_in, 2 B_in) stays zero: the room the convolution's tail needs.
    kiss_fftr(forward_, time_in_.data(), reinterpret_cast<kiss_fft_cpx*>(spec_in_.data()));
    // Bins up to the lower Nyquist frequency carry over; the filter has removed the rest
    // (the Nyquist bins themselves are in its stop band and are left out).
    const std::size_t bins = std::min(block_in_, block_out_);
    for (std::size_t k = 0; k < bins; ++k) {
        const Cpx x = spec_in_[k];
        const Cpx h = filter_[k];
        spec_out_[k] = Cpx{x.r * h.r - x.i * h.i, x.r * h.i + x.i * h.r};
    }
    kiss_fftri(inverse_, reinterpret_cast<const kiss_fft_cpx*>(spec_out_.data()), time_out_.data());
    for (std::size_t i = 0; i < block_out_; ++i) out[i] = time_out_[i] + overlap_[i];
    std::copy_n(time_out_.data() + block_out_, block_out_, overlap_.data());
}

}  // namespace qx::audio::detail
