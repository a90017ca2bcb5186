#include "fft_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <tuple>
#include <numbers>
#include <numeric>

#include <fmt/core.h>

#include "simd4.hpp"

namespace qx::audio::detail {
namespace {

using simd::load;
using simd::reversed;
using simd::store;
using simd::v4;
using simd::v4i;

// The filter's stop-band attenuation in dB; it sets the Kaiser window and, with the
// filter's length, the width of the transition band below the lower Nyquist frequency.
constexpr double kStopBandDb = 100.0;
// The widest transition band the sizing accepts, as a share of the lower Nyquist
// frequency: the pass band reaches at least 85% of it.
constexpr double kMaxTransition = 0.15;
constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
// Floats of coefficients per step of the spectral sweep (see convert_block): with Y
// present at both the bins and their partners, and at the bins only.
constexpr std::size_t kSweepBoth = 40;
constexpr std::size_t kSweepLow = 24;

// Kaiser's estimate of the filter order for kStopBandDb and a transition band `width`
// (a fraction of the sample rate), and its inverse.
double kaiser_order(double width) { return (kStopBandDb - 7.95) / (14.36 * width); }
double kaiser_width(double order) { return (kStopBandDb - 7.95) / (14.36 * order); }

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
    // N_in = 2 * B_in always works; look below it for the shortest N_in (a multiple of
    // p, so N_out is whole) that leaves room for the taps the pass band needs and gives
    // both transforms a fast size. Below 2 * B_in the tail N_out - B_out stays shorter
    // than a block, which convert_block relies on.
    std::uint64_t n_in = 2 * block_in;
    std::uint64_t n_out = 2 * block_out;
    if (block_in == chunk) {
        const double lower_nyquist = std::min(input_rate, output_rate) / 2.0;
        const double order = kaiser_order(kMaxTransition * lower_nyquist / input_rate);
        const auto min_taps = static_cast<std::uint64_t>(std::ceil(order)) + 1;
        const std::uint64_t shortest = block_in + min_taps - 1;
        for (std::uint64_t n = (shortest + p - 1) / p * p; n < 2 * block_in; n += p) {
            const std::uint64_t m = n / p * q;
            if (n % 2 == 0 && m % 2 == 0 && Fft::is_fast_size(n / 2) && Fft::is_fast_size(m / 2)) {
                n_in = n;
                n_out = m;
                break;
            }
        }
    }
    std::unique_ptr<FftResampler> r(new FftResampler(chunk, block_in, block_out, n_in, n_out));
    r->design_filter(input_rate, output_rate);
    return r;
}

FftResampler::FftResampler(std::size_t chunk, std::size_t block_in, std::size_t block_out, std::size_t n_in,
                           std::size_t n_out)
    : chunk_(chunk),
      block_in_(block_in),
      block_out_(block_out),
      n_in_(n_in),
      n_out_(n_out),
      m_in_(n_in / 2),
      m_out_(n_out / 2),
      bins_(std::min(n_in, n_out) / 2),
      forward_(n_in / 2),
      inverse_(n_out / 2),
      time_in_(block_in == chunk ? 0 : block_in, 0.0F),
      z_(n_in / 2),
      zo_(n_out / 2),
      halves_(n_out / 2),
      p_(bins_),
      q_(bins_),
      c_(n_out / 2),
      d_(n_out / 2),
      overlap_(n_out - block_out, 0.0F) {}

void FftResampler::design_filter(double input_rate, double output_rate) {
    // A symmetric low-pass of N_in - B_in + 1 taps at the input rate, stopping at the
    // lower Nyquist frequency; its transition width follows from Kaiser's formula.
    const std::size_t count = taps();
    const double order = static_cast<double>(count - 1);
    const double stop = std::min(input_rate, output_rate) / 2.0;
    const double transition = count > 1 ? kaiser_width(order) * input_rate : stop;
    double cutoff = stop - transition / 2.0;
    if (cutoff <= stop / 4.0) cutoff = stop / 2.0;  // blocks too short for the band: a gentle filter
    const double beta = 0.1102 * (kStopBandDb - 8.7);
    const double norm = 2.0 * cutoff / input_rate;
    const double centre = order / 2.0;
    const double i0_beta = bessel_i0(beta);

    std::vector<double> h(count);
    for (std::size_t n = 0; n < count; ++n) {
        const double x = centre > 0.0 ? (static_cast<double>(n) - centre) / centre : 0.0;
        const double window = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - x * x))) / i0_beta;
        h[n] = norm * sinc(norm * (static_cast<double>(n) - centre)) * window;
    }
    // Unit gain at 0 Hz; the 1 / N_in of the transform pair folded in.
    const double sum = std::accumulate(h.begin(), h.end(), 0.0);
    const double scale = 1.0 / (sum * static_cast<double>(n_in_));
    std::vector<float> taps_f(count);
    for (std::size_t n = 0; n < count; ++n) taps_f[n] = static_cast<float>(h[n] * scale);
    Spectrum filter(bins_);
    RealFft(n_in_).forward(taps_f.data(), count, filter.re.data(), filter.im.data(), bins_);

    // The spectral step's coefficients (see convert_block).
    using cpx = std::complex<double>;
    const auto put = [](Spectrum& s, std::size_t k, cpx v) {
        s.re[k] = static_cast<float>(v.real());
        s.im[k] = static_cast<float>(v.imag());
    };
    const auto p_at = [&](std::size_t k) {
        const double phi = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_in_);
        const cpx hk(filter.re[k], filter.im[k]);
        return std::pair{hk * cpx(1.0 - std::sin(phi), -std::cos(phi)) / 2.0,
                         hk * cpx(1.0 + std::sin(phi), std::cos(phi)) / 2.0};
    };
    const auto cd_at = [&](std::size_t k) {
        const double theta = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_out_);
        return std::pair{cpx(1.0 - std::sin(theta), std::cos(theta)), cpx(1.0 + std::sin(theta), -std::cos(theta))};
    };
    for (std::size_t k = 0; k < bins_; ++k) {
        const auto [p, q] = p_at(k);
        put(p_, k, p);
        put(q_, k, q);
    }
    for (std::size_t k = 0; k < m_out_; ++k) {
        const auto [c, d] = cd_at(k);
        put(c_, k, c);
        put(d_, k, d);
    }
    // The vector sweep's steps, bins k .. k+3 (k = 1, 5, 9, ...) with their partners
    // m_out - k - l, as convert_block takes them: g = e^(2 pi i k / N_out), P and Q at the
    // bins and, where Y is present there, P and Q at the partners, each as four real
    // parts and then four imaginary ones. Steps with no Y, or with Y starting or
    // stopping inside them, have none (they run one bin at a time).
    sweep_.clear();
    const auto push = [&](const cpx* values) {
        for (std::size_t l = 0; l < 4; ++l) sweep_.push_back(static_cast<float>(values[l].real()));
        for (std::size_t l = 0; l < 4; ++l) sweep_.push_back(static_cast<float>(values[l].imag()));
    };
    for (std::size_t k = 1; 2 * k + 6 < m_out_; k += 4) {
        const bool low_all = k + 3 < bins_;
        const bool high_all = m_out_ - k < bins_;
        const bool high_none = m_out_ - k - 3 >= bins_;
        if (!low_all || !(high_all || high_none)) continue;
        cpx g[4], p[4], q[4], ph[4], qh[4];
        for (std::size_t l = 0; l < 4; ++l) {
            g[l] = std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>(k + l) / static_cast<double>(n_out_));
            std::tie(p[l], q[l]) = p_at(k + l);
            if (high_all) std::tie(ph[l], qh[l]) = p_at(m_out_ - k - l);
        }
        push(g);
        push(p);
        push(q);
        if (high_all) {
            push(ph);
            push(qh);
        }
    }
    sweep_.shrink_to_fit();  // the sweep reads exactly this table; nothing beyond it is owned
}

std::size_t FftResampler::process(const float* in, float* out) noexcept {
    if (block_in_ == chunk_) {  // one block per call, read straight from the caller
        convert_block(in, out);
        return block_out_;
    }
    std::size_t produced = 0;
    std::size_t taken = 0;
    while (taken < chunk_) {
        const std::size_t n = std::min(chunk_ - taken, block_in_ - filled_);
        std::copy_n(in + taken, n, time_in_.data() + filled_);
        filled_ += n;
        taken += n;
        if (filled_ == block_in_) {
            convert_block(time_in_.data(), out + produced);
            produced += block_out_;
            filled_ = 0;
        }
    }
    return produced;
}

// The block's transform, the filter and the output's inverse meet in one sweep.
//
// The block x (B_in frames, then zeros up to N_in) goes in as m_in = N_in / 2 complex
// values x[2t] + i x[2t+1], whose transform Z gives the block's spectrum as
//     X[k] = A_k Z[k] + B_k conj(Z[m_in - k]),
//     A_k = (1 - i w^k) / 2, B_k = (1 + i w^k) / 2, w = e^(-2 pi i / N_in),
// so the filtered bins are Y[k] = P_k Z[k] + Q_k conj(Z[m_in - k]) with P = H A and
// Q = H B (k < bins_; Y is zero above). The output's m_out = N_out / 2 complex inverse
// takes
//     Zo[k] = C_k Y[k] + D_k conj(Y[m_out - k]),
//     C_k = 1 + i conj(v^k), D_k = 1 - i conj(v^k), v = e^(-2 pi i / N_out),
// and returns output frames 2t and 2t+1 as the real and imaginary parts of value t.
// Bins k and m_out - k need the same two values of Y, so the sweep takes them in pairs,
// four pairs to a vector: with Y1 = Y[k], Y2 = Y[m_out - k], S = Y1 + conj(Y2),
// T = Y1 - conj(Y2) and U = conj(v^k) T, Zo[k] = S + i U and Zo[m_out - k] =
// conj(S) + i conj(U) (as conj(v^(m_out - k)) = -v^k). Terms whose Y is zero (above
// bins_) are skipped; each step's coefficients lie together in sweep_.
void FftResampler::convert_block(const float* block, float* out) noexcept {
    forward_.forward_pairs(block, block_in_, z_.re.data(), z_.im.data());

    const std::size_t mi = m_in_;
    const std::size_t mo = m_out_;
    const std::size_t bins = bins_;
    const float* zr = z_.re.data();
    const float* zi = z_.im.data();
    float* outr = zo_.re.data();
    float* outi = zo_.im.data();
    // One bin at a time, for the sweep's edges.
    const auto y_at = [&](std::size_t j, float& yr, float& yi) {
        if (j >= bins) {
            yr = yi = 0.0F;
            return;
        }
        const std::size_t jm = j == 0 ? 0 : mi - j;
        const float ar = zr[j];
        const float ai = zi[j];
        const float cr = zr[jm];
        const float ci = -zi[jm];
        yr = p_.re[j] * ar - p_.im[j] * ai + q_.re[j] * cr - q_.im[j] * ci;
        yi = p_.re[j] * ai + p_.im[j] * ar + q_.re[j] * ci + q_.im[j] * cr;
    };
    const auto bin = [&](std::size_t k) {
        float y1r, y1i, y2r, y2i;
        y_at(k, y1r, y1i);
        y_at(mo - k, y2r, y2i);  // k = 0: bin m_out, never below bins_
        outr[k] = c_.re[k] * y1r - c_.im[k] * y1i + d_.re[k] * y2r + d_.im[k] * y2i;
        outi[k] = c_.re[k] * y1i + c_.im[k] * y1r + d_.im[k] * y2r - d_.re[k] * y2i;
    };
    // Bins k .. k+3 with their partners m_out - k - 3 .. m_out - k; Low and High say
    // whether Y is present at the low bins and at the partners.
    const auto pairs4 = [&]<bool Low, bool High>(std::size_t k, const float* w) {
        if constexpr (!Low && !High) {  // no signal at either end: zeros, and no coefficients to read
            (void)w;
            const v4 zero{};
            store(outr + k, zero);
            store(outi + k, zero);
            store(outr + mo - k - 3, zero);
            store(outi + mo - k - 3, zero);
        } else {
            v4 y1r{};
            v4 y1i{};
            v4 y2r{};
            v4 y2i{};
            if constexpr (Low) {
                const v4 ar = load(zr + k);
                const v4 ai = load(zi + k);
                const v4 cr = reversed(load(zr + mi - k - 3));
                const v4 ci = -reversed(load(zi + mi - k - 3));
                const v4 pr = load(w + 8);
                const v4 pi = load(w + 12);
                const v4 qr = load(w + 16);
                const v4 qi = load(w + 20);
                y1r = pr * ar - pi * ai + qr * cr - qi * ci;
                y1i = pr * ai + pi * ar + qr * ci + qi * cr;
            }
            if constexpr (High) {
                const std::size_t j = mo - k;
                const v4 ar = reversed(load(zr + j - 3));
                const v4 ai = reversed(load(zi + j - 3));
                const v4 cr = load(zr + mi - j);
                const v4 ci = -load(zi + mi - j);
                const v4 pr = load(w + 24);
                const v4 pi = load(w + 28);
                const v4 qr = load(w + 32);
                const v4 qi = load(w + 36);
                y2r = pr * ar - pi * ai + qr * cr - qi * ci;
                y2i = pr * ai + pi * ar + qr * ci + qi * cr;
            }
            // S = Y1 + conj(Y2), T = Y1 - conj(Y2), U = g T: bin k gets S + i U and its
            // partner conj(S) + i conj(U).
            v4 sr = y1r;
            v4 si = y1i;
            v4 tr = y1r;
            v4 ti = y1i;
            if constexpr (High) {
                sr += y2r;
                si -= y2i;
                tr -= y2r;
                ti += y2i;
            }
            const v4 gr = load(w);
            const v4 gi = load(w + 4);
            const v4 ur = gr * tr - gi * ti;
            const v4 ui = gr * ti + gi * tr;
            const v4 lr = sr - ui;
            const v4 li = si + ur;
            const v4 hr = sr + ui;
            const v4 hi = ur - si;
            store(outr + k, lr);
            store(outi + k, li);
            store(outr + mo - k - 3, reversed(hr));
            store(outi + mo - k - 3, reversed(hi));
        }
    };
    bin(0);
    std::size_t k = 1;
    const float* w = sweep_.data();
    for (; 2 * k + 6 < mo; k += 4) {
        const bool low_all = k + 3 < bins;
        const bool low_none = k >= bins;
        const bool high_all = mo - k < bins;
        const bool high_none = mo - k - 3 >= bins;
        if (low_all && high_all) {
            pairs4.template operator()<true, true>(k, w);
            w += kSweepBoth;
        } else if (low_all && high_none) {
            pairs4.template operator()<true, false>(k, w);
            w += kSweepLow;
        } else if (low_none && high_none) {
            pairs4.template operator()<false, false>(k, nullptr);
        } else {  // Y starts or stops inside these bins
            for (std::size_t l = 0; l < 4; ++l) {
                bin(k + l);
                bin(mo - k - l);
            }
        }
    }
    for (; k < mo - k; ++k) {
        bin(k);
        bin(mo - k);
    }
    if (k == mo - k) bin(k);
    inverse_.inverse(outr, outi, halves_.re.data(), halves_.im.data());

    // Output frame i is halves_.re[i / 2] or halves_.im[i / 2]. Frames [0, L) (L =
    // N_out - B_out, never more than B_out: N_in <= 2 * B_in) get the previous block's
    // tail added, the rest up to B_out go out as they are, and frames [B_out, N_out)
    // become the tail.
    const float* even = halves_.re.data();
    const float* odd = halves_.im.data();
    const auto emit = [&](std::size_t from, std::size_t to, float* dst, const float* add) {
        const auto frame = [&](std::size_t i) { return i % 2 == 0 ? even[i / 2] : odd[i / 2]; };
        std::size_t i = from;
        if (i % 2 != 0 && i < to) {
            dst[i - from] = frame(i) + (add != nullptr ? add[i - from] : 0.0F);
            ++i;
        }
        for (; i + 8 <= to; i += 8) {
            const v4 e = load(even + i / 2);
            const v4 o = load(odd + i / 2);
            v4 lo = __builtin_shuffle(e, o, v4i{0, 4, 1, 5});
            v4 hi = __builtin_shuffle(e, o, v4i{2, 6, 3, 7});
            if (add != nullptr) {
                lo += load(add + (i - from));
                hi += load(add + (i - from) + 4);
            }
            store(dst + (i - from), lo);
            store(dst + (i - from) + 4, hi);
        }
        for (; i < to; ++i) dst[i - from] = frame(i) + (add != nullptr ? add[i - from] : 0.0F);
    };
    const std::size_t tail = overlap_.size();
    emit(0, tail, out, overlap_.data());
    emit(tail, block_out_, out + tail, nullptr);
    emit(block_out_, n_out_, overlap_.data(), nullptr);
}

}  // namespace qx::audio::detail
