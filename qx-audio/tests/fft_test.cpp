// The resampler's own FFTs against kissfft over sizes taking every path: the vector
// passes (2^a * 3^b, multiples of 16; 128, 192 and 384 with their passes built for the
// length), scalar first passes, and generic prime radices.

#include "fft.hpp"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qx::audio::detail::Fft;
using qx::audio::detail::RealFft;

// A fixed seed gives the same samples on every run, so a failure can be repeated. Callers use
// different seeds for real and imaginary parts, which would otherwise be identical and could hide
// a swap of the two.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0F, 1.0F);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Widening to double before multiplying keeps the rounding of the sum well below the float errors
// being measured.
double energy(const std::vector<float>& re, const std::vector<float>& im) {
    double sum = 0;
    for (std::size_t i = 0; i < re.size(); ++i) sum += double(re[i]) * re[i] + double(im[i]) * im[i];
    return sum;
}

// The RMS of (a - b), both given as (re, im) pairs, over the RMS of b (or over
// sqrt(ref_energy / size of b) when given: the scale of a whole spectrum b is part of).
double relative_error(const std::vector<float>& are, const std::vector<float>& aim, const std::vector<float>& bre,
                      const std::vector<float>& bim, double ref_energy = -1, std::size_t ref_size = 0) {
    double err = 0;
    for (std::size_t i = 0; i < bre.size(); ++i) {
        err += std::pow(double(are[i]) - bre[i], 2) + std::pow(double(aim[i]) - bim[i], 2);
    }
    // A negative ref_energy stands for "not given". Otherwise the whole spectrum's energy is
    // scaled to the number of bins compared: for one bin out of 4 the reference is a quarter of
    // the total. A single bin that happens to be nearly zero is thus not judged against its own
    // tiny size.
    const double ref = ref_energy < 0 ? energy(bre, bim) : ref_energy * double(bre.size()) / double(ref_size);
    // With an all-zero reference the absolute error is returned, since the ratio would divide by
    // zero. The inverse test needs this when it passes no bins at all.
    return ref == 0 ? std::sqrt(err) : std::sqrt(err / ref);
}

// Float transforms of these sizes agree to a few parts in 10^7; 2e-6 leaves room for
// the generic prime butterflies and still catches any wrong twiddle or index.
constexpr double kTolerance = 2e-6;

// Each size is run in both directions on the same noise. The list mixes powers of two and three
// with sizes that need other radices, such as 97, which is prime, 441 = 3^2 * 7^2 and 1000 = 2^3 *
// 5^3.
TEST(FftTest, ComplexTransformsMatchKissfft) {
    const std::size_t sizes[] = {1,  2,  3,  4,  5,   6,   7,   8,   9,   12,  16,  18,  32,  48,  64,  81,   96,
                                 97, 128, 144, 160, 162, 192, 250, 256, 288, 324, 384, 432, 441, 512, 1000, 1536};
    for (const std::size_t n : sizes) {
        for (const bool inverse : {false, true}) {
            const auto in_re = noise(n, 1);
            const auto in_im = noise(n, 2);
            std::vector<kiss_fft_cpx> kin(n);
            std::vector<kiss_fft_cpx> kout(n);
            for (std::size_t i = 0; i < n; ++i) kin[i] = {in_re[i], in_im[i]};
            // With null for the last two arguments kissfft allocates the plan itself, so each plan
            // has to be released with kiss_fft_free. Its float transforms are unscaled in both
            // directions, and the results are compared as they are, so Fft must not divide by n in
            // its inverse.
            kiss_fft_cfg cfg = kiss_fft_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr);
            ASSERT_NE(cfg, nullptr);
            kiss_fft(cfg, kin.data(), kout.data());
            kiss_fft_free(cfg);
            std::vector<float> ref_re(n);
            std::vector<float> ref_im(n);
            for (std::size_t i = 0; i < n; ++i) {
                ref_re[i] = kout[i].r;
                ref_im[i] = kout[i].i;
            }

            Fft fft(n);
            std::vector<float> re(n);
            std::vector<float> im(n);
            if (inverse) {
                fft.inverse(in_re.data(), in_im.data(), re.data(), im.data());
            } else {
                fft.forward(in_re.data(), in_im.data(), re.data(), im.data());
            }
            EXPECT_LT(relative_error(re, im, ref_re, ref_im), kTolerance) << "n = " << n << (inverse ? " inverse" : "");
            // The transform may run again with the same plan and gives the same result.
            std::vector<float> again_re(n);
            std::vector<float> again_im(n);
            if (inverse) {
                fft.inverse(in_re.data(), in_im.data(), again_re.data(), again_im.data());
            } else {
                fft.forward(in_re.data(), in_im.data(), again_re.data(), again_im.data());
            }
            // Equality is exact here, with no tolerance: a plan that carried anything over from
            // one run to the next would show up.
            EXPECT_EQ(again_re, re) << n;
            EXPECT_EQ(again_im, im) << n;
        }
    }
}

TEST(FftTest, FastSizesAreMultiplesOfSixteenWithFactorsTwoAndThree) {
    for (const std::size_t n : {16u, 48u, 96u, 128u, 144u, 192u, 288u, 384u, 432u, 1536u}) {
        EXPECT_TRUE(Fft::is_fast_size(n)) << n;
    }
    // Each size breaks one of the conditions: 24 has only the factors two and three but is no
    // multiple of 16, while 160 is a multiple of 16 but contains a five. Zero must be refused too,
    // although it is divisible by 16.
    for (const std::size_t n : {0u, 1u, 8u, 24u, 81u, 160u, 162u, 324u, 441u, 1000u}) {
        EXPECT_FALSE(Fft::is_fast_size(n)) << n;
    }
}

// All of these are even, because the real transforms are checked through m = n / 2 and the m + 1
// bins from 0 to m.
const std::size_t kRealSizes[] = {2,   4,   6,   8,   10,  12,  14,  16,  18,  24,  32,  64,  96,
                                  98,  128, 256, 288, 320, 384, 576, 648, 768, 882, 960, 1536};

TEST(FftTest, RealForwardMatchesKissfftForEveryBinCount) {
    for (const std::size_t n : kRealSizes) {
        const std::size_t m = n / 2;
        const auto x = noise(n, 3);
        std::vector<kiss_fft_cpx> kout(m + 1);
        kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        ASSERT_NE(cfg, nullptr);
        kiss_fftr(cfg, x.data(), kout.data());
        kiss_fftr_free(cfg);

        std::vector<float> all_re(m + 1);
        std::vector<float> all_im(m + 1);
        for (std::size_t k = 0; k <= m; ++k) {
            all_re[k] = kout[k].r;
            all_im[k] = kout[k].i;
        }
        // The energy of the full spectrum is taken once and serves as the scale for every partial
        // bin count below.
        const double all = energy(all_re, all_im);

        RealFft fft(n);
        // For the smallest sizes some of these counts coincide: n = 2 gives 2, 1, 1 and 1. The
        // repeats do no harm.
        for (const std::size_t bins : {m + 1, m, m / 2 + 1, std::size_t{1}}) {
            // Bins past `bins` are left alone: the sentinel stays.
            std::vector<float> re(m + 2, 7.0F);
            // One element more than the m + 1 bins, so that index `bins` still exists at the
            // largest count and can hold the sentinel.
            std::vector<float> im(m + 2, 7.0F);
            fft.forward(x.data(), n, re.data(), im.data(), bins);
            std::vector<float> got_re(re.begin(), re.begin() + static_cast<std::ptrdiff_t>(bins));
            std::vector<float> got_im(im.begin(), im.begin() + static_cast<std::ptrdiff_t>(bins));
            std::vector<float> ref_re(bins);
            std::vector<float> ref_im(bins);
            for (std::size_t k = 0; k < bins; ++k) {
                ref_re[k] = kout[k].r;
                ref_im[k] = kout[k].i;
            }
            EXPECT_LT(relative_error(got_re, got_im, ref_re, ref_im, all, m + 1), kTolerance)
                << "n = " << n << " bins " << bins;
            EXPECT_EQ(re[bins], 7.0F) << n;
            EXPECT_EQ(im[bins], 7.0F) << n;
        }
    }
}

TEST(FftTest, RealForwardOfAShortInputTakesTheRestAsZeros) {
    // Even and odd counts, through first passes that read the frames themselves (768,
    // 384, 256) and through ones that cannot (882, 98).
    const std::pair<std::size_t, std::size_t> cases[] = {{768, 480}, {768, 479}, {384, 240}, {256, 160},
                                                         {256, 1},   {882, 441}, {98, 37},   {768, 768}};
    // The reference transforms a zero-padded copy of the input, while RealFft gets the unpadded
    // frames and their count. The last case has count equal to n, where there is nothing left to
    // pad.
    for (const auto& [n, count] : cases) {
        const std::size_t m = n / 2;
        auto x = noise(n, 7);
        std::vector<float> padded(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(count));
        padded.resize(n, 0.0F);
        std::vector<kiss_fft_cpx> kout(m + 1);
        kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        ASSERT_NE(cfg, nullptr);
        kiss_fftr(cfg, padded.data(), kout.data());
        kiss_fftr_free(cfg);
        std::vector<float> ref_re(m + 1);
        std::vector<float> ref_im(m + 1);
        for (std::size_t k = 0; k <= m; ++k) {
            ref_re[k] = kout[k].r;
            ref_im[k] = kout[k].i;
        }
        // Frames past `count` are garbage the transform must not read.
        for (std::size_t i = count; i < n; ++i) x[i] = 1e6F;
        RealFft fft(n);
        std::vector<float> re(m + 1);
        std::vector<float> im(m + 1);
        fft.forward(x.data(), count, re.data(), im.data(), m + 1);
        // A single garbage value of 1e6 among samples no larger than 1 would swamp the result, so
        // reading even one frame too many fails this check.
        EXPECT_LT(relative_error(re, im, ref_re, ref_im), kTolerance) << "n = " << n << " count " << count;
    }
}

// Takes the opposite direction to the forward test: `bins` now says how much of the spectrum may
// be read, and the output always has n samples.
TEST(FftTest, RealInverseMatchesKissfftWithTheBinsAboveTheCountZero) {
    for (const std::size_t n : kRealSizes) {
        const std::size_t m = n / 2;
        RealFft fft(n);
        for (const std::size_t bins : {m + 1, m, m / 2 + 1, m / 4 + 1, std::size_t{1}, std::size_t{0}}) {
            // A Hermitian spectrum: bins 0 and m real, then what the count leaves.
            auto re = noise(m + 1, 4);
            auto im = noise(m + 1, 5);
            // The first and last bins of a real signal's spectrum have no imaginary part. Noise
            // left there would describe no real signal, and the two libraries would be free to
            // treat it differently.
            im[0] = 0.0F;
            im[m] = 0.0F;
            std::vector<kiss_fft_cpx> kin(m + 1);
            for (std::size_t k = 0; k <= m; ++k) {
                // The reference sees explicit zeros from `bins` upwards. With a count of 0 the
                // whole spectrum is zero, and the output must be silence.
                kin[k] = k < bins ? kiss_fft_cpx{re[k], im[k]} : kiss_fft_cpx{0.0F, 0.0F};
            }
            std::vector<float> ref(n);
            kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
            ASSERT_NE(cfg, nullptr);
            kiss_fftri(cfg, kin.data(), ref.data());
            kiss_fftr_free(cfg);

            // Garbage past the count must not be read.
            for (std::size_t k = bins; k <= m; ++k) re[k] = im[k] = 1e6F;
            std::vector<float> y(n);
            fft.inverse(re.data(), im.data(), y.data(), bins);
            const std::vector<float> zeros(n, 0.0F);
            // The output is real, so zeros stand in for the imaginary parts that relative_error
            // expects on both sides.
            EXPECT_LT(relative_error(y, zeros, ref, zeros), kTolerance) << "n = " << n << " bins " << bins;
        }
    }
}

// Neither direction divides by the size, so a forward and an inverse pass return n times the
// input: with n = 768 a sample of 0.5 comes back as 384. Callers have to divide by n themselves,
// as the check does.
TEST(FftTest, RealRoundTripScalesByTheSize) {
    for (const std::size_t n : {96u, 768u, 882u}) {
        const auto x = noise(n, 6);
        RealFft fft(n);
        std::vector<float> re(n / 2 + 1);
        std::vector<float> im(n / 2 + 1);
        std::vector<float> y(n);
        fft.forward(x.data(), n, re.data(), im.data(), n / 2 + 1);
        fft.inverse(re.data(), im.data(), y.data(), n / 2 + 1);
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(y[i] / static_cast<float>(n), x[i], 1e-5F) << n << " at " << i;
    }
}

}  // namespace
