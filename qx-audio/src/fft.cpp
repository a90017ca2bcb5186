#include "fft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "simd4.hpp"

namespace qx::audio::detail {
namespace {

using simd::load;
using simd::reversed;
using simd::store;
using simd::v4;
using simd::v4i;

// Rows to columns: x[r][t] becomes x[t][r].
inline void transpose(v4* x) noexcept {
    const v4 t0 = __builtin_shuffle(x[0], x[1], v4i{0, 4, 1, 5});
    const v4 t1 = __builtin_shuffle(x[2], x[3], v4i{0, 4, 1, 5});
    const v4 t2 = __builtin_shuffle(x[0], x[1], v4i{2, 6, 3, 7});
    const v4 t3 = __builtin_shuffle(x[2], x[3], v4i{2, 6, 3, 7});
    x[0] = __builtin_shuffle(t0, t1, v4i{0, 1, 4, 5});
    x[1] = __builtin_shuffle(t0, t1, v4i{2, 3, 6, 7});
    x[2] = __builtin_shuffle(t2, t3, v4i{0, 1, 4, 5});
    x[3] = __builtin_shuffle(t2, t3, v4i{2, 3, 6, 7});
}

constexpr float kSin60 = 0.866025403784438646763723170752936183F;

// Forward DFTs of 2, 3 and 4 points, in place; T is float or v4 (lane-wise).
template <typename T>
inline void butterfly2(T* xr, T* xi) noexcept {
    const T r = xr[0] - xr[1];
    const T i = xi[0] - xi[1];
    xr[0] = xr[0] + xr[1];
    xi[0] = xi[0] + xi[1];
    xr[1] = r;
    xi[1] = i;
}

template <typename T>
inline void butterfly3(T* xr, T* xi) noexcept {
    const T sr = xr[1] + xr[2];
    const T si = xi[1] + xi[2];
    const T mr = xr[0] - 0.5F * sr;
    const T mi = xi[0] - 0.5F * si;
    const T dr = kSin60 * (xr[1] - xr[2]);
    const T di = kSin60 * (xi[1] - xi[2]);
    xr[0] = xr[0] + sr;
    xi[0] = xi[0] + si;
    xr[1] = mr + di;  // m - i d
    xi[1] = mi - dr;
    xr[2] = mr - di;  // m + i d
    xi[2] = mi + dr;
}

template <typename T>
inline void butterfly4(T* xr, T* xi) noexcept {
    const T s0r = xr[0] + xr[2];
    const T s0i = xi[0] + xi[2];
    const T d0r = xr[0] - xr[2];
    const T d0i = xi[0] - xi[2];
    const T s1r = xr[1] + xr[3];
    const T s1i = xi[1] + xi[3];
    const T d1r = xr[1] - xr[3];
    const T d1i = xi[1] - xi[3];
    xr[0] = s0r + s1r;
    xi[0] = s0i + s1i;
    xr[2] = s0r - s1r;
    xi[2] = s0i - s1i;
    xr[1] = d0r + d1i;  // d0 - i d1
    xi[1] = d0i - d1r;
    xr[3] = d0r - d1i;  // d0 + i d1
    xi[3] = d0i + d1r;
}

// Six points as two of three (Good-Thomas: 2 and 3 are coprime, so no twiddles in
// between): A = DFT3(x0, x2, x4) and B = DFT3(x3, x5, x1) give X[k] = A[k mod 3] +
// (-1)^k B[k mod 3]. One pass of 6 replaces a pass of 2 and one of 3.
template <typename T>
inline void butterfly6(T* xr, T* xi) noexcept {
    T ar[3] = {xr[0], xr[2], xr[4]};
    T ai[3] = {xi[0], xi[2], xi[4]};
    T br[3] = {xr[3], xr[5], xr[1]};
    T bi[3] = {xi[3], xi[5], xi[1]};
    butterfly3(ar, ai);
    butterfly3(br, bi);
    xr[0] = ar[0] + br[0];
    xi[0] = ai[0] + bi[0];
    xr[3] = ar[0] - br[0];
    xi[3] = ai[0] - bi[0];
    xr[1] = ar[1] - br[1];
    xi[1] = ai[1] - bi[1];
    xr[4] = ar[1] + br[1];
    xi[4] = ai[1] + bi[1];
    xr[2] = ar[2] + br[2];
    xi[2] = ai[2] + bi[2];
    xr[5] = ar[2] - br[2];
    xi[5] = ai[2] - bi[2];
}

// Eight points as two DFTs of four (even and odd points) joined by e^(-2 pi i k / 8).
template <typename T>
inline void butterfly8(T* xr, T* xi) noexcept {
    constexpr float h = 0.707106781186547524400844362104849039F;
    T ar[4] = {xr[0], xr[2], xr[4], xr[6]};
    T ai[4] = {xi[0], xi[2], xi[4], xi[6]};
    T br[4] = {xr[1], xr[3], xr[5], xr[7]};
    T bi[4] = {xi[1], xi[3], xi[5], xi[7]};
    butterfly4(ar, ai);
    butterfly4(br, bi);
    const T t1r = h * (br[1] + bi[1]);  // b1 (1 - i) / sqrt 2
    const T t1i = h * (bi[1] - br[1]);
    const T t2r = bi[2];  // -i b2
    const T t2i = -br[2];
    const T t3r = h * (bi[3] - br[3]);  // b3 (-1 - i) / sqrt 2
    const T t3i = -h * (br[3] + bi[3]);
    xr[0] = ar[0] + br[0];
    xi[0] = ai[0] + bi[0];
    xr[4] = ar[0] - br[0];
    xi[4] = ai[0] - bi[0];
    xr[1] = ar[1] + t1r;
    xi[1] = ai[1] + t1i;
    xr[5] = ar[1] - t1r;
    xi[5] = ai[1] - t1i;
    xr[2] = ar[2] + t2r;
    xi[2] = ai[2] + t2i;
    xr[6] = ar[2] - t2r;
    xi[6] = ai[2] - t2i;
    xr[3] = ar[3] + t3r;
    xi[3] = ai[3] + t3i;
    xr[7] = ar[3] - t3r;
    xi[7] = ai[3] - t3i;
}

template <std::size_t R, typename T>
inline void butterfly(T* xr, T* xi) noexcept {
    if constexpr (R == 2) butterfly2(xr, xi);
    if constexpr (R == 3) butterfly3(xr, xi);
    if constexpr (R == 4) butterfly4(xr, xi);
    if constexpr (R == 6) butterfly6(xr, xi);
}

// One Stockham pass of radix R over n points, where sub-transforms of `span` points
// (a multiple of 4) are already done: butterfly j (j = 0 .. n / R - 1) takes the
// values j + r * n / R, turned by the twiddles of j mod span, and writes its R results
// to (j / span) * span * R + j mod span + r * span. Four consecutive j share everything
// but the twiddle, so each vector is one contiguous load or store.
template <std::size_t R>
void vector_pass(std::size_t n, std::size_t span, const float* tw, const float* __restrict sr,
                 const float* __restrict si, float* __restrict dr, float* __restrict di) noexcept {
    const std::size_t legs = n / R;
    // Twiddles outside, groups inside: each twiddle vector is loaded once per pass.
    for (std::size_t i = 0; i < span; i += 4, tw += (R - 1) * 8) {
        v4 wr[R];
        v4 wi[R];
        for (std::size_t r = 1; r < R; ++r) {
            wr[r] = load(tw + (r - 1) * 8);
            wi[r] = load(tw + (r - 1) * 8 + 4);
        }
        for (std::size_t base = 0; base < legs; base += span) {
            const float* const inr = sr + base + i;
            const float* const ini = si + base + i;
            float* const outr = dr + base * R + i;
            float* const outi = di + base * R + i;
            v4 xr[R];
            v4 xi[R];
            xr[0] = load(inr);
            xi[0] = load(ini);
            for (std::size_t r = 1; r < R; ++r) {
                const v4 ar = load(inr + r * legs);
                const v4 ai = load(ini + r * legs);
                xr[r] = ar * wr[r] - ai * wi[r];
                xi[r] = ar * wi[r] + ai * wr[r];
            }
            butterfly<R>(xr, xi);
            for (std::size_t r = 0; r < R; ++r) {
                store(outr + r * span, xr[r]);
                store(outi + r * span, xi[r]);
            }
        }
    }
}

// The pass of 6 (as vector_pass<6>) in two halves of three points, so that no more
// than half the values are live at once: SSE2 has 16 registers, and the plain form
// spills.
void vector_pass6(std::size_t n, std::size_t span, const float* tw, const float* __restrict sr,
                  const float* __restrict si, float* __restrict dr, float* __restrict di) noexcept {
    const std::size_t legs = n / 6;
    for (std::size_t base = 0; base < legs; base += span) {
        const float* w = tw;
        for (std::size_t i = 0; i < span; i += 4, w += 5 * 8) {
            const float* const inr = sr + base + i;
            const float* const ini = si + base + i;
            float* const outr = dr + base * 6 + i;
            float* const outi = di + base * 6 + i;
            const auto leg = [&](std::size_t r, v4& xr, v4& xi) {
                const v4 ar = load(inr + r * legs);
                const v4 ai = load(ini + r * legs);
                const v4 wr = load(w + (r - 1) * 8);
                const v4 wi = load(w + (r - 1) * 8 + 4);
                xr = ar * wr - ai * wi;
                xi = ar * wi + ai * wr;
            };
            v4 ar[3];
            v4 ai[3];
            ar[0] = load(inr);
            ai[0] = load(ini);
            leg(2, ar[1], ai[1]);
            leg(4, ar[2], ai[2]);
            butterfly3(ar, ai);
            v4 br[3];
            v4 bi[3];
            leg(3, br[0], bi[0]);
            leg(5, br[1], bi[1]);
            leg(1, br[2], bi[2]);
            butterfly3(br, bi);
            store(outr, ar[0] + br[0]);
            store(outi, ai[0] + bi[0]);
            store(outr + 3 * span, ar[0] - br[0]);
            store(outi + 3 * span, ai[0] - bi[0]);
            store(outr + span, ar[1] - br[1]);
            store(outi + span, ai[1] - bi[1]);
            store(outr + 4 * span, ar[1] + br[1]);
            store(outi + 4 * span, ai[1] + bi[1]);
            store(outr + 2 * span, ar[2] + br[2]);
            store(outi + 2 * span, ai[2] + bi[2]);
            store(outr + 5 * span, ar[2] - br[2]);
            store(outi + 5 * span, ai[2] - bi[2]);
        }
    }
}

// Where a first pass reads four consecutive complex values: split arrays, or real
// frames taken in pairs (x[2t] + i x[2t+1]) with zeros from `count` frames on.
struct SplitSource {
    const float* re;
    const float* im;
    void get(std::size_t t, v4& r, v4& i) const noexcept {
        r = load(re + t);
        i = load(im + t);
    }
};
struct PairSource {
    const float* x;
    std::size_t count;
    void get(std::size_t t, v4& r, v4& i) const noexcept {
        const std::size_t f = 2 * t;
        if (f + 8 <= count) {
            const v4 lo = load(x + f);
            const v4 hi = load(x + f + 4);
            r = __builtin_shuffle(lo, hi, v4i{0, 2, 4, 6});
            i = __builtin_shuffle(lo, hi, v4i{1, 3, 5, 7});
        } else if (f >= count) {
            r = v4{};
            i = v4{};
        } else {
            float tmp[8] = {};
            std::copy(x + f, x + count, tmp);
            const v4 lo = load(tmp);
            const v4 hi = load(tmp + 4);
            r = __builtin_shuffle(lo, hi, v4i{0, 2, 4, 6});
            i = __builtin_shuffle(lo, hi, v4i{1, 3, 5, 7});
        }
    }
};

// The first pass when it is radix 4 (span 1, no twiddles): four butterflies side by
// side, their results transposed so that each butterfly's four land together.
template <typename Source>
void first_pass4(std::size_t n, const Source& src, float* __restrict dr, float* __restrict di) noexcept {
    const std::size_t legs = n / 4;
    for (std::size_t j = 0; j < legs; j += 4) {
        v4 xr[4];
        v4 xi[4];
        for (std::size_t r = 0; r < 4; ++r) src.get(j + r * legs, xr[r], xi[r]);
        butterfly4(xr, xi);
        transpose(xr);
        transpose(xi);
        for (std::size_t t = 0; t < 4; ++t) {
            store(dr + 4 * j + 4 * t, xr[t]);
            store(di + 4 * j + 4 * t, xi[t]);
        }
    }
}

// The first pass when it is radix 8: as first_pass4, with each butterfly's eight
// results transposed in two squares of four.
template <typename Source>
void first_pass8(std::size_t n, const Source& src, float* __restrict dr, float* __restrict di) noexcept {
    const std::size_t legs = n / 8;
    for (std::size_t j = 0; j < legs; j += 4) {
        v4 xr[8];
        v4 xi[8];
        for (std::size_t r = 0; r < 8; ++r) src.get(j + r * legs, xr[r], xi[r]);
        butterfly8(xr, xi);
        transpose(xr);
        transpose(xr + 4);
        transpose(xi);
        transpose(xi + 4);
        for (std::size_t t = 0; t < 4; ++t) {
            store(dr + 8 * (j + t), xr[t]);
            store(dr + 8 * (j + t) + 4, xr[4 + t]);
            store(di + 8 * (j + t), xi[t]);
            store(di + 8 * (j + t) + 4, xi[4 + t]);
        }
    }
}

// The passes' radices for n points, in order: a first pass of 8 when it leaves an even
// number of twos (it has no twiddles, so its values fit in the registers) or else of 4
// (the only radices with a vector first pass), then 4s, a 2 left over as one pass of 6
// with a 3 (else as a pass of 2), then 3s, then any other primes (scalar passes).
struct Radices {
    std::size_t radix[64] = {};
    std::size_t count = 0;
    constexpr void push(std::size_t r) { radix[count++] = r; }
};
constexpr Radices radices_for(std::size_t n) {
    Radices out;
    std::size_t rest = n == 0 ? 1 : n;  // a transform of no points does nothing
    std::size_t twos = 0;
    while (rest % 2 == 0) {
        ++twos;
        rest /= 2;
    }
    const bool six = twos >= 1 && rest % 3 == 0;
    if (six) {
        --twos;
        rest /= 3;
    }
    if (n % 32 == 0 && twos >= 3 && (twos - 3) % 2 == 0) {
        out.push(8);
        twos -= 3;
    }
    for (; twos >= 2; twos -= 2) out.push(4);
    if (twos == 1) out.push(2);
    if (six) out.push(6);
    for (std::size_t f = 3; f * f <= rest; f += 2) {
        while (rest % f == 0) {
            out.push(f);
            rest /= f;
        }
    }
    if (rest > 1) out.push(rest);
    return out;
}

// The passes of a fast size N with every length known when compiling, so that each
// pass addresses its legs at fixed offsets from one pointer: the sizes the resampler's
// usual rates take (see Fft::run) go this way.
template <std::size_t N>
void run_fixed(const std::size_t* twiddle, const float* tw, const float* in_re, const float* in_im,
               const float* frames, std::size_t count, float* out_re, float* out_im, float* work_re,
               float* work_im) noexcept {
    static_assert(N % 16 == 0, "fast sizes only: the first pass must be a vector pass");
    static constexpr Radices plan = radices_for(N);
    const float* sr = in_re;
    const float* si = in_im;
    [&]<std::size_t... P>(std::index_sequence<P...>) {
        const auto pass = [&]<std::size_t Index>() {
            constexpr std::size_t radix = plan.radix[Index];
            constexpr std::size_t span_c = [] {
                std::size_t s = 1;
                for (std::size_t q = 0; q < Index; ++q) s *= plan.radix[q];
                return s;
            }();
            constexpr bool to_out = (plan.count - 1 - Index) % 2 == 0;
            float* dr = to_out ? out_re : work_re;
            float* di = to_out ? out_im : work_im;
            const float* pass_tw = tw + twiddle[Index];
            if constexpr (span_c == 1) {
                if (frames != nullptr) {
                    const PairSource src{frames, count};
                    if constexpr (radix == 8) first_pass8(N, src, dr, di); else first_pass4(N, src, dr, di);
                } else {
                    const SplitSource src{sr, si};
                    if constexpr (radix == 8) first_pass8(N, src, dr, di); else first_pass4(N, src, dr, di);
                }
            } else if constexpr (radix == 6) {
                vector_pass6(N, span_c, pass_tw, sr, si, dr, di);
            } else {
                vector_pass<radix>(N, span_c, pass_tw, sr, si, dr, di);
            }
            sr = dr;
            si = di;
        };
        (pass.template operator()<P>(), ...);
    }(std::make_index_sequence<plan.count>{});
}

}  // namespace

bool Fft::is_fast_size(std::size_t n) noexcept {
    if (n == 0 || n % 16 != 0) return false;
    while (n % 2 == 0) n /= 2;
    while (n % 3 == 0) n /= 3;
    return n == 1;
}

Fft::Fft(std::size_t n) : n_(n), work_re_(n), work_im_(n), pairs_re_(n), pairs_im_(n) {
    const Radices plan = radices_for(n);
    const std::vector<std::size_t> radices(plan.radix, plan.radix + plan.count);
    twiddle_at_.resize(radices.size());
    std::size_t span = 1;
    std::size_t widest = 0;
    for (const std::size_t radix : radices) {
        // Passes of 8 are vector passes only as the first (they have no twiddles there,
        // so their values fit in the registers).
        const bool vector =
            ((radix <= 4 || radix == 6) && (span % 4 == 0 || (span == 1 && radix == 4 && n % 16 == 0))) ||
            (span == 1 && radix == 8 && n % 32 == 0);
        twiddle_at_[passes_.size()] = tw_.size();
        passes_.push_back(Pass{radix, span, tw_.size(), vector});
        // Twiddle (r, i) = e^(-2 pi i r i / (span * radix)), r = 1 .. radix - 1, kept
        // in blocks of four i: for each r, four real parts and then four imaginary ones,
        // so that one pointer walks a pass's twiddles.
        const std::size_t whole = span * radix;
        for (std::size_t block = 0; block < span; block += 4) {
            for (std::size_t r = 1; r < radix; ++r) {
                float re[4] = {};
                float im[4] = {};
                for (std::size_t lane = 0; lane < 4 && block + lane < span; ++lane) {
                    const double angle = -2.0 * std::numbers::pi *
                                         static_cast<double>((r * (block + lane)) % whole) /
                                         static_cast<double>(whole);
                    re[lane] = static_cast<float>(std::cos(angle));
                    im[lane] = static_cast<float>(std::sin(angle));
                }
                tw_.insert(tw_.end(), re, re + 4);
                tw_.insert(tw_.end(), im, im + 4);
            }
        }
        if (radix == 5 || radix == 7 || radix > 8) {
            // The generic butterfly's roots e^(-2 pi i t / radix) follow the twiddles:
            // radix real parts, then radix imaginary ones.
            for (std::size_t t = 0; t < radix; ++t) {
                tw_.push_back(static_cast<float>(std::cos(-2.0 * std::numbers::pi * static_cast<double>(t) /
                                                          static_cast<double>(radix))));
            }
            for (std::size_t t = 0; t < radix; ++t) {
                tw_.push_back(static_cast<float>(std::sin(-2.0 * std::numbers::pi * static_cast<double>(t) /
                                                          static_cast<double>(radix))));
            }
            widest = std::max(widest, radix);
        }
        span *= radix;
    }
    tmp_.resize(4 * widest);
}

void Fft::forward(const float* in_re, const float* in_im, float* out_re, float* out_im) noexcept {
    run(in_re, in_im, nullptr, 0, out_re, out_im);
}

void Fft::forward_pairs(const float* x, std::size_t count, float* out_re, float* out_im) noexcept {
    count = std::min(count, 2 * n_);
    if (!passes_.empty() && passes_[0].vector && passes_[0].span == 1) {
        run(nullptr, nullptr, x, count, out_re, out_im);  // the first pass reads the frames itself
        return;
    }
    float* pr = pairs_re_.data();
    float* pi = pairs_im_.data();
    std::fill(pairs_re_.begin(), pairs_re_.end(), 0.0F);
    std::fill(pairs_im_.begin(), pairs_im_.end(), 0.0F);
    for (std::size_t f = 0; f < count; ++f) (f % 2 == 0 ? pr : pi)[f / 2] = x[f];
    run(pr, pi, nullptr, 0, out_re, out_im);
}

void Fft::run(const float* in_re, const float* in_im, const float* frames, std::size_t count, float* out_re,
              float* out_im) noexcept {
    if (passes_.empty()) {  // n = 1
        if (n_ == 1) {
            out_re[0] = in_re[0];
            out_im[0] = in_im[0];
        }
        return;
    }
    const auto fixed = [&]<std::size_t N>() {
        run_fixed<N>(twiddle_at_.data(), tw_.data(), in_re, in_im, frames, count, out_re, out_im, work_re_.data(),
                     work_im_.data());
    };
    switch (n_) {
        case 128: fixed.template operator()<128>(); return;
        case 192: fixed.template operator()<192>(); return;
        case 384: fixed.template operator()<384>(); return;
        default: break;
    }
    // The passes alternate between the work buffer and the output, ending in the output.
    const std::size_t passes = passes_.size();
    const float* sr = in_re;
    const float* si = in_im;
    for (std::size_t p = 0; p < passes; ++p) {
        const Pass& pass = passes_[p];
        const bool last_or_even = (passes - 1 - p) % 2 == 0;
        float* dr = last_or_even ? out_re : work_re_.data();
        float* di = last_or_even ? out_im : work_im_.data();
        const float* tw = tw_.data() + pass.twiddle;
        if (!pass.vector) {
            run_scalar(pass, sr, si, dr, di);
        } else if (pass.span == 1) {
            const bool eight = pass.radix == 8;
            if (frames != nullptr) {
                const PairSource src{frames, count};
                eight ? first_pass8(n_, src, dr, di) : first_pass4(n_, src, dr, di);
            } else {
                const SplitSource src{sr, si};
                eight ? first_pass8(n_, src, dr, di) : first_pass4(n_, src, dr, di);
            }
        } else if (pass.radix == 4) {
            vector_pass<4>(n_, pass.span, tw, sr, si, dr, di);
        } else if (pass.radix == 6) {
            vector_pass6(n_, pass.span, tw, sr, si, dr, di);
        } else if (pass.radix == 2) {
            vector_pass<2>(n_, pass.span, tw, sr, si, dr, di);
        } else {
            vector_pass<3>(n_, pass.span, tw, sr, si, dr, di);
        }
        sr = dr;
        si = di;
    }
}

// The same pass as vector_pass, one butterfly at a time, for any radix and span.
void Fft::run_scalar(const Pass& pass, const float* sr, const float* si, float* dr, float* di) noexcept {
    const std::size_t radix = pass.radix;
    const std::size_t span = pass.span;
    const std::size_t legs = n_ / radix;
    const float* tw = tw_.data() + pass.twiddle;
    float small_r[8];
    float small_i[8];
    const bool small = radix <= 4 || radix == 6 || radix == 8;
    float* xr = small ? small_r : tmp_.data();
    float* xi = small ? small_i : tmp_.data() + radix;
    const std::size_t block = (radix - 1) * 8;  // twiddle floats per four values of i
    const float* root_re = tw + (span + 3) / 4 * block;  // used by the generic butterfly only
    const float* root_im = root_re + radix;
    for (std::size_t base = 0; base < legs; base += span) {
        for (std::size_t i = 0; i < span; ++i) {
            const std::size_t j = base + i;
            xr[0] = sr[j];
            xi[0] = si[j];
            for (std::size_t r = 1; r < radix; ++r) {
                const float ar = sr[j + r * legs];
                const float ai = si[j + r * legs];
                const float* w = tw + i / 4 * block + (r - 1) * 8 + i % 4;
                const float wr = w[0];
                const float wi = w[4];
                xr[r] = ar * wr - ai * wi;
                xi[r] = ar * wi + ai * wr;
            }
            switch (radix) {
                case 2: butterfly2(xr, xi); break;
                case 3: butterfly3(xr, xi); break;
                case 4: butterfly4(xr, xi); break;
                case 6: butterfly6(xr, xi); break;
                case 8: butterfly8(xr, xi); break;
                default: {
                    // A plain DFT of the prime radix: X[k] = sum_r x[r] root^(r k mod radix).
                    float* yr = tmp_.data() + 2 * radix;
                    float* yi = tmp_.data() + 3 * radix;
                    for (std::size_t k = 0; k < radix; ++k) {
                        float accr = 0.0F;
                        float acci = 0.0F;
                        std::size_t at = 0;
                        for (std::size_t r = 0; r < radix; ++r) {
                            accr += xr[r] * root_re[at] - xi[r] * root_im[at];
                            acci += xr[r] * root_im[at] + xi[r] * root_re[at];
                            at += k;
                            if (at >= radix) at -= radix;
                        }
                        yr[k] = accr;
                        yi[k] = acci;
                    }
                    std::copy_n(yr, radix, xr);
                    std::copy_n(yi, radix, xi);
                }
            }
            for (std::size_t r = 0; r < radix; ++r) {
                dr[base * radix + i + r * span] = xr[r];
                di[base * radix + i + r * span] = xi[r];
            }
        }
    }
}

RealFft::RealFft(std::size_t n)
    : n_(n),
      m_(n / 2),
      fft_(n / 2),
      w_re_(n / 2 + 1),
      w_im_(n / 2 + 1),
      a_re_(n / 2),
      a_im_(n / 2),
      b_re_(n / 2),
      b_im_(n / 2) {
    for (std::size_t k = 0; k <= m_; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        w_re_[k] = static_cast<float>(std::cos(angle));
        w_im_[k] = static_cast<float>(std::sin(angle));
    }
}

// z[t] = x[2t] + i x[2t+1] is transformed at half length; then, with Zc[k] =
// conj(Z[m - k]), the even and odd samples' spectra are E = (Z + Zc) / 2 and
// O = (Z - Zc) / 2i, and X[k] = E[k] + e^(-2 pi i k / n) O[k].
void RealFft::forward(const float* x, std::size_t count, float* re, float* im, std::size_t bins) noexcept {
    const std::size_t m = m_;
    fft_.forward_pairs(x, std::min(count, n_), b_re_.data(), b_im_.data());
    const float* zr = b_re_.data();
    const float* zi = b_im_.data();
    if (bins == 0) return;
    re[0] = zr[0] + zi[0];
    im[0] = 0.0F;
    const std::size_t upto = std::min(bins, m);
    std::size_t k = 1;
    for (; k + 4 <= upto; k += 4) {
        const v4 ar = load(zr + k);
        const v4 ai = load(zi + k);
        const v4 cr = reversed(load(zr + m - k - 3));
        const v4 ci = -reversed(load(zi + m - k - 3));
        const v4 wr = load(w_re_.data() + k);
        const v4 wi = load(w_im_.data() + k);
        const v4 dr = ar - cr;
        const v4 di = ai - ci;
        store(re + k, 0.5F * (ar + cr + wr * di + wi * dr));
        store(im + k, 0.5F * (ai + ci + wi * di - wr * dr));
    }
    for (; k < upto; ++k) {
        const float ar = zr[k];
        const float ai = zi[k];
        const float cr = zr[m - k];
        const float ci = -zi[m - k];
        const float dr = ar - cr;
        const float di = ai - ci;
        re[k] = 0.5F * (ar + cr + w_re_[k] * di + w_im_[k] * dr);
        im[k] = 0.5F * (ai + ci + w_im_[k] * di - w_re_[k] * dr);
    }
    if (bins > m) {
        re[m] = zr[0] - zi[0];
        im[m] = 0.0F;
    }
}

// The forward steps undone: with A = X[k] and B = conj(X[m - k]), E = A + B and
// O = (A - B) e^(+2 pi i k / n) give Z = E + i O, whose half-length inverse holds the
// even samples in its real part and the odd ones in its imaginary part.
void RealFft::inverse(const float* re, const float* im, float* y, std::size_t bins) noexcept {
    const std::size_t m = m_;
    float* zr = a_re_.data();
    float* zi = a_im_.data();
    {
        const float ar = bins > 0 ? re[0] : 0.0F;
        const float ai = bins > 0 ? im[0] : 0.0F;
        const float br = bins > m ? re[m] : 0.0F;
        const float bi = bins > m ? -im[m] : 0.0F;
        zr[0] = ar + br - (ai - bi);
        zi[0] = ai + bi + (ar - br);
    }
    // For k in [1, m): A is present below a_end, B from b_start on; the spans between
    // the cuts each take the one loop that fits (bins beyond `bins` are zero).
    const std::size_t a_end = std::clamp<std::size_t>(bins, 1, m);
    const std::size_t b_start = std::clamp<std::size_t>(m >= bins ? m - bins + 1 : 1, 1, m);
    const auto span = [&]<bool HasA, bool HasB>(std::size_t from, std::size_t to) {
        std::size_t k = from;
        for (; k + 4 <= to; k += 4) {
            v4 ar{};
            v4 ai{};
            v4 br{};
            v4 bi{};
            if constexpr (HasA) {
                ar = load(re + k);
                ai = load(im + k);
            }
            if constexpr (HasB) {
                br = reversed(load(re + m - k - 3));
                bi = -reversed(load(im + m - k - 3));
            }
            const v4 wr = load(w_re_.data() + k);
            const v4 wi = load(w_im_.data() + k);
            const v4 dr = ar - br;
            const v4 di = ai - bi;
            store(zr + k, ar + br - di * wr + dr * wi);
            store(zi + k, ai + bi + dr * wr + di * wi);
        }
        for (; k < to; ++k) {
            const float ar = HasA ? re[k] : 0.0F;
            const float ai = HasA ? im[k] : 0.0F;
            const float br = HasB ? re[m - k] : 0.0F;
            const float bi = HasB ? -im[m - k] : 0.0F;
            const float dr = ar - br;
            const float di = ai - bi;
            zr[k] = ar + br - di * w_re_[k] + dr * w_im_[k];
            zi[k] = ai + bi + dr * w_re_[k] + di * w_im_[k];
        }
    };
    std::size_t cuts[4] = {1, std::min(a_end, b_start), std::max(a_end, b_start), m};
    for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t from = cuts[c];
        const std::size_t to = cuts[c + 1];
        if (from >= to) continue;
        const bool has_a = from < a_end;
        const bool has_b = from >= b_start;
        if (has_a && has_b) {
            span.template operator()<true, true>(from, to);
        } else if (has_a) {
            span.template operator()<true, false>(from, to);
        } else if (has_b) {
            span.template operator()<false, true>(from, to);
        } else {
            std::fill(zr + from, zr + to, 0.0F);
            std::fill(zi + from, zi + to, 0.0F);
        }
    }
    fft_.inverse(zr, zi, b_re_.data(), b_im_.data());
    const float* er = b_re_.data();
    const float* oi = b_im_.data();
    std::size_t t = 0;
    for (; t + 4 <= m; t += 4) {
        const v4 e = load(er + t);
        const v4 o = load(oi + t);
        store(y + 2 * t, __builtin_shuffle(e, o, v4i{0, 4, 1, 5}));
        store(y + 2 * t + 4, __builtin_shuffle(e, o, v4i{2, 6, 3, 7}));
    }
    for (; t < m; ++t) {
        y[2 * t] = er[t];
        y[2 * t + 1] = oi[t];
    }
}

}  // namespace qx::audio::detail
