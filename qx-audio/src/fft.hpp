#pragma once

// The FFTs behind the resampler.
//
// They are our own because the packaged kissfft is built scalar: a 960-point real
// transform alone costs more than a whole 10 ms step may. These keep the real and
// imaginary parts in separate arrays and run a Stockham (self-sorting) decimation in
// time: every pass reads and writes contiguous runs of four values, so the butterflies
// (radix 2, 3, 4, 6 and 8) run on 4-float vectors (GCC vector extensions; SSE2 on
// x86-64, no special build flags). Complex lengths 2^a * 3^b that are multiples of 16
// take only such vector passes; the lengths the resampler's usual rates use (128, 192,
// 384) also have their passes compiled for that length, which frees registers. Every
// other length works too, through scalar passes (a generic O(r^2) butterfly for prime
// factors above 3), just more slowly.
//
// Transforms are unnormalised: inverse(forward(x)) = n * x. Plans, twiddles and work
// buffers are made in the constructor; the transforms never allocate.

#include <cstddef>
#include <vector>

namespace qx::audio::detail {

// A complex FFT of n points (n >= 1), split format.
class Fft {
public:
    explicit Fft(std::size_t n);

    [[nodiscard]] std::size_t size() const noexcept { return n_; }

    // X[k] = sum_t x[t] e^(-2 pi i t k / n). The input is left untouched; input and
    // output must not overlap.
    void forward(const float* in_re, const float* in_im, float* out_re, float* out_im) noexcept;
    // x[t] = sum_k X[k] e^(+2 pi i t k / n): the forward transform with the real and
    // imaginary parts swapped on the way in and out.
    void inverse(const float* in_re, const float* in_im, float* out_re, float* out_im) noexcept {
        forward(in_im, in_re, out_im, out_re);
    }

    // The forward transform of the frames x[0 .. count) taken in pairs, x[2t] + i x[2t+1]
    // for t < n, with zeros for the frames from `count` on (count <= 2n): the half-length
    // transform behind a real FFT. The first pass reads the frames itself when it can.
    void forward_pairs(const float* x, std::size_t count, float* out_re, float* out_im) noexcept;

    // Whether n takes only vector passes.
    [[nodiscard]] static bool is_fast_size(std::size_t n) noexcept;

private:
    struct Pass {
        std::size_t radix;
        std::size_t span;     // points in each sub-transform already combined (1 on the first pass)
        std::size_t twiddle;  // offset of the pass's twiddles in tw_
        bool vector;
    };
    // The passes, the first reading (in_re, in_im) or, when `frames` is given, frame pairs.
    void run(const float* in_re, const float* in_im, const float* frames, std::size_t count, float* out_re,
             float* out_im) noexcept;
    void run_scalar(const Pass& pass, const float* sr, const float* si, float* dr, float* di) noexcept;

    std::size_t n_;
    std::vector<Pass> passes_;
    std::vector<float> tw_;       // every pass's twiddles (see the constructor for the layout)
    std::vector<std::size_t> twiddle_at_;  // each pass's offset in tw_
    std::vector<float> work_re_;  // the passes alternate between this and the output
    std::vector<float> work_im_;
    std::vector<float> pairs_re_;  // forward_pairs' input when the first pass cannot read frames
    std::vector<float> pairs_im_;
    std::vector<float> tmp_;      // the generic butterfly's values: 4 * its largest radix
};

// A real-input FFT of n points (n even, n >= 2) via a complex FFT of n / 2 points.
// Spectra are bins 0 .. n / 2 (the rest follow by symmetry), split format.
class RealFft {
public:
    explicit RealFft(std::size_t n);

    [[nodiscard]] std::size_t size() const noexcept { return n_; }

    // The first `bins` (<= n / 2 + 1) bins of the transform of x[0 .. count) followed
    // by n - count zeros (count <= n).
    void forward(const float* x, std::size_t count, float* re, float* im, std::size_t bins) noexcept;

    // y[0 .. n): the inverse of the Hermitian spectrum whose bins 0 .. n / 2 are
    // (re, im)[0 .. bins) and zero above (bins <= n / 2 + 1). Bins 0 and n / 2 belong
    // to a real signal only when real; their imaginary parts are used as given.
    void inverse(const float* re, const float* im, float* y, std::size_t bins) noexcept;

private:
    std::size_t n_;
    std::size_t m_;  // n / 2
    Fft fft_;
    std::vector<float> w_re_;  // e^(-2 pi i k / n), k = 0 .. m
    std::vector<float> w_im_;
    std::vector<float> a_re_;  // m each: the inverse's half-length input
    std::vector<float> a_im_;
    std::vector<float> b_re_;  // m each: the half-length transform
    std::vector<float> b_im_;
};

}  // namespace qx::audio::detail
