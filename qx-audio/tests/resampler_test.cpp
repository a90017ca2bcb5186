/*
 * Checks sample-rate conversion by feeding synthetic signals through it and measuring what comes
 * out: frame counts, tone level, leftover noise, stop-band rejection and delay. Most tests build a
 * converter with the local factory, push generated sine blocks through `process`, which appends to
 * a caller-owned vector, and then inspect that vector. Spectral tests go through `convert`, which
 * feeds a second of tone in uneven pieces, and measure only a window past the start, so the
 * filter's onset does not count. The impulse test drives the inner FFT converter directly, block
 * by block, because it needs the reported delay without the outer buffering.
 */
#include "qx/audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "fft_resampler.hpp"

namespace {

using qx::audio::AudioError;
using qx::audio::Resampler;

// The phase starts at zero on each call, so blocks made by separate calls do not join into one
// continuous tone. Tests that call this per block therefore check only counts or equality, while
// the spectral ones generate the whole signal once and slice it.
std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude = 0.5) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    }
    return v;
}

Resampler make(std::uint32_t in, std::uint32_t out) {
    auto r = Resampler::create(in, out);
    // The fatal ASSERT macros return without a value, so they cannot be used in a function that
    // returns a Resampler.
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

TEST(ResamplerTest, EqualRatesPassEveryBlockThroughAtOnce) {
    auto r = make(48000, 48000);
    EXPECT_TRUE(r.is_passthrough());
    std::vector<float> out{42.0F};
    // Sizes of 1 and 7 are far below a 10 ms block of 480 frames, so they would show up any
    // buffering on the equal-rate path.
    for (std::size_t n : {1u, 7u, 480u, 1000u}) {
        const auto in = sine(440, 48000, n);
        const std::size_t before = out.size();
        ASSERT_TRUE(r.process(in, out));
        EXPECT_EQ(std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(before), out.end()), in);
    }
    EXPECT_EQ(out.front(), 42.0F);  // appended, never replaced
}

TEST(ResamplerTest, WholeTenMillisecondStepsOnlyAndTheRemainderCarried) {
    auto r = make(48000, 16000);
    EXPECT_EQ(r.chunk(), 480u);
    std::vector<float> out;
    ASSERT_TRUE(r.process(sine(440, 48000, 300), out));
    EXPECT_TRUE(out.empty());
    // 300 + 300 = 600 frames hold one 480-frame step, giving 480 / 3 = 160 frames out and leaving
    // 120 pending.
    ASSERT_TRUE(r.process(sine(440, 48000, 300), out));
    EXPECT_EQ(out.size(), 160u);
    EXPECT_EQ(r.pending(), 120u);
}

TEST(ResamplerTest, EveryStepGivesExactlyChunkTimesOutOverIn) {
    struct Case {
        std::uint32_t in, out;
        std::size_t feed, per_call;
    };
    const Case cases[] = {
        {24000, 48000, 240, 480},  // output on every call
        {48000, 24000, 480, 240},
        {48000, 16000, 480, 160},
        {16000, 48000, 160, 480},
        {44100, 48000, 441, 480},
    };
    for (const auto& c : cases) {
        auto r = make(c.in, c.out);
        std::vector<float> out;
        for (int call = 1; call <= 50; ++call) {
            ASSERT_TRUE(r.process(sine(1000, c.in, c.feed), out));
            // Checked after every call, so the filter's delay must appear as content inside the
            // output and never as missing frames in the first calls.
            ASSERT_EQ(out.size(), c.per_call * static_cast<std::size_t>(call)) << c.in << "->" << c.out;
        }
    }
}

TEST(ResamplerTest, ChunkIsOneBelowTwoHundredHertz) {
    auto r = make(150, 300);
    EXPECT_EQ(r.chunk(), 1u);
    std::vector<float> out;
    ASSERT_TRUE(r.process(std::vector<float>(10, 0.1F), out));
    EXPECT_EQ(out.size(), 20u);
}

// Small, odd and lopsided rate pairs: the transforms get only a few bins, so most of the
// spectral sweep carries no signal. Fed in uneven calls, each pair gives exactly
// total * out / in frames once the total fills whole conversion blocks, all finite.
TEST(ResamplerTest, OddAndSmallRatesGiveExactCountsOfFiniteFrames) {
    struct Case {
        std::uint32_t in, out;
        std::size_t total, expected;
    };
    const Case cases[] = {
        {100, 48000, 10, 4800},     {200, 24000, 10, 1200},    {400, 48000, 100, 12000},
        {16000, 48000, 1600, 4800}, {8000, 48000, 800, 4800},  {1000, 48000, 100, 4800},
        {1, 48000, 3, 144000},      {7, 48000, 14, 96000},     {101, 48000, 202, 96000},
        {250, 16000, 100, 6400},    {150, 300, 10, 20},        {48000, 1, 96000, 2},
        {48000, 100, 4800, 10},     {48000, 8000, 4800, 800},  {48000, 44100, 4800, 4410},
        {22050, 16000, 97020, 70400}, {96000, 16000, 9600, 1600},
    };
    for (const auto& c : cases) {
        auto r = make(c.in, c.out);
        // The division is in floating point so that tiny rates keep a nonzero tone: an input rate
        // of 1 gives 0.125 Hz.
        const auto input = sine(c.in / 8.0, c.in, c.total, 0.9);
        std::vector<float> out;
        std::size_t pos = 0;
        // `step` cycles through 1, 4, 2, 7, 11. With a chunk of 480 the calls carry 241, 961, 481,
        // 1681 and 2641 frames, so they both split and span chunks. The + 1 in the size keeps the
        // loop advancing when the chunk is 1, where 1 * 1 / 2 is 0.
        for (std::size_t step = 1; pos < input.size(); step = step * 3 % 11 + 1) {
            const std::size_t n = std::min(step * r.chunk() / 2 + 1, input.size() - pos);
            ASSERT_TRUE(r.process(std::span<const float>(input).subspan(pos, n), out));
            pos += n;
        }
        EXPECT_EQ(out.size(), c.expected) << c.in << "->" << c.out;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v) && std::abs(v) < 2.0F; }))
            << c.in << "->" << c.out;
    }
}

TEST(ResamplerTest, ARateOfZeroFailsConstruction) {
    for (auto [in, out] : {std::pair{0u, 16000u}, std::pair{48000u, 0u}, std::pair{0u, 0u}}) {
        auto r = Resampler::create(in, out);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<AudioError::Resampler>());
        // `rfind` with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.error().message().rfind("resampler error: ", 0), 0u) << r.error().message();
    }
}

// The amplitude of `freq` in `x` (least squares over whole periods) and the RMS of what
// remains once that tone is taken out.
struct ToneFit {
    double amplitude;
    double residual_rms;
};
// Projects the window on sine and cosine, which are orthogonal only over whole periods, so freq *
// n / rate must be an integer: 300 Hz over 12000 frames at 24000 Hz is 150 periods. The caller
// must also keep from + n within `x`.
ToneFit fit_tone(const std::vector<float>& x, std::size_t from, std::size_t n, double freq, double rate) {
    double s = 0, c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double ph = 2.0 * std::numbers::pi * freq * static_cast<double>(from + i) / rate;
        s += x[from + i] * std::sin(ph);
        c += x[from + i] * std::cos(ph);
    }
    s *= 2.0 / static_cast<double>(n);
    c *= 2.0 / static_cast<double>(n);
    double residual = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double ph = 2.0 * std::numbers::pi * freq * static_cast<double>(from + i) / rate;
        const double e = x[from + i] - (s * std::sin(ph) + c * std::cos(ph));
        residual += e * e;
    }
    // Combining both components makes the amplitude independent of phase, so the filter's delay
    // does not disturb it.
    return {std::hypot(s, c), std::sqrt(residual / static_cast<double>(n))};
}

// Nothing flushes the converter at the end, so input short of a full block stays inside and the
// result can be slightly shorter than the exact ratio.
std::vector<float> convert(std::uint32_t in, std::uint32_t out, const std::vector<float>& input) {
    auto r = make(in, out);
    std::vector<float> result;
    // Uneven blocks, as the stream tasks deliver them.
    for (std::size_t pos = 0; pos < input.size(); pos += 777) {
        const std::size_t n = std::min<std::size_t>(777, input.size() - pos);
        EXPECT_TRUE(r.process(std::span<const float>(input).subspan(pos, n), result));
    }
    return result;
}

TEST(ResamplerTest, PassBandTonesKeepTheirFrequencyAndLevel) {
    struct Case {
        std::uint32_t in, out;
        double freq;
    };
    const Case cases[] = {
        {48000, 16000, 1000}, {48000, 16000, 6000},  {48000, 24000, 440},  {48000, 24000, 9000},
        {24000, 48000, 1000}, {24000, 48000, 10000}, {16000, 48000, 6500}, {24000, 16000, 6000},
        {16000, 24000, 300},  {16000, 24000, 6500},  {44100, 48000, 15000},  // the last: a ratio without fast sizes
    };
    for (const auto& c : cases) {
        const double amplitude = 0.5;
        const auto out = convert(c.in, c.out, sine(c.freq, c.in, c.in, amplitude));  // 1 s
        // The fit reads up to 0.1 + 0.5 = 0.6 s of output, so this bound must hold before it
        // indexes the vector. At 16000 Hz that is frames 1600 to 9599 out of at least 14400.
        ASSERT_GE(out.size(), c.out * 9u / 10u);
        // Skip the filter's delay and measure 0.5 s of steady output.
        const auto fit = fit_tone(out, c.out / 10, c.out / 2, c.freq, c.out);
        const double level_db = 20.0 * std::log10(fit.amplitude / amplitude);
        // 0.1 dB is about 1.2 %, so an amplitude of 0.5 may come out between roughly 0.494 and
        // 0.506.
        EXPECT_NEAR(level_db, 0.0, 0.1) << c.in << "->" << c.out << " at " << c.freq << " Hz";
        // Nothing but that tone: the remainder is far below it.
        EXPECT_LT(20.0 * std::log10(fit.residual_rms / (amplitude / std::sqrt(2.0))), -70.0)
            << c.in << "->" << c.out << " at " << c.freq << " Hz";
    }
}

TEST(ResamplerTest, TonesAboveTheOutputNyquistAreRemoved) {
    struct Case {
        std::uint32_t in, out;
        double freq;
    };
    // Tones just past the limit test the steepness of the cut: 8050 Hz sampled at 16000 Hz would
    // fold back to 7950 Hz. The whole output's RMS is measured, because an alias lands on a
    // different frequency from the input tone.
    const Case cases[] = {
        {48000, 16000, 8050},  {48000, 16000, 9000},  {48000, 16000, 15000}, {48000, 24000, 12050},
        {48000, 24000, 13000}, {48000, 24000, 20000}, {24000, 16000, 8050},  {24000, 16000, 11000},
    };
    for (const auto& c : cases) {
        const double amplitude = 0.5;
        const auto out = convert(c.in, c.out, sine(c.freq, c.in, c.in, amplitude));
        double sum = 0;
        const std::size_t from = c.out / 10;
        const std::size_t n = c.out / 2;
        for (std::size_t i = from; i < from + n; ++i) sum += double(out[i]) * out[i];
        const double rms = std::sqrt(sum / static_cast<double>(n));
        // The floor keeps the logarithm finite for a completely silent output.
        const double db = 20.0 * std::log10(std::max(rms, 1e-12) / (amplitude / std::sqrt(2.0)));
        EXPECT_LT(db, -70.0) << c.in << "->" << c.out << " at " << c.freq << " Hz";
    }
}

// The output lags the input by the filter's delay and nothing more: an impulse comes
// out centred that many frames later, 3 ms between 48, 24 and 16 kHz.
TEST(ResamplerTest, AnImpulseComesOutAfterTheFilterDelay) {
    struct Case {
        std::uint32_t in, out;
        double delay_ms;
    };
    const Case cases[] = {{48000, 16000, 3.0}, {48000, 24000, 3.0}, {24000, 48000, 3.0}, {16000, 48000, 3.0},
                          {24000, 16000, 3.0}, {16000, 24000, 3.0}, {44100, 48000, 5.0}};
    for (const auto& c : cases) {
        const std::size_t chunk = c.in / 100;
        auto converter = qx::audio::detail::FftResampler::create(c.in, c.out, chunk);
        ASSERT_TRUE(converter.has_value());
        auto& rs = **converter;
        // `delay()` counts input frames: 3 ms at 48000 Hz is 144.
        EXPECT_NEAR(rs.delay() * 1000.0 / c.in, c.delay_ms, 1e-9) << c.in << "->" << c.out;
        // The impulse lands in the third call, past the start.
        std::vector<float> in(chunk, 0.0F);
        std::vector<float> out;
        std::vector<float> step(rs.max_output());
        const std::size_t at = 2 * chunk + 7;
        for (std::size_t call = 0; call < 8; ++call) {
            // The buffer is reused, so the impulse must be cleared or it would be fed again in
            // every later call.
            std::fill(in.begin(), in.end(), 0.0F);
            if (at / chunk == call) in[at % chunk] = 1.0F;
            const std::size_t n = rs.process(in.data(), step.data());
            out.insert(out.end(), step.begin(), step.begin() + static_cast<std::ptrdiff_t>(n));
        }
        const auto peak = std::max_element(out.begin(), out.end());
        // For 48000 to 16000 the impulse is at 2 * 480 + 7 = 967, so the peak is expected at (967
        // + 144) / 3 = 370.33. The half-frame tolerance then accepts only index 370.
        const double expected = (static_cast<double>(at) + rs.delay()) * c.out / c.in;
        EXPECT_NEAR(static_cast<double>(peak - out.begin()), expected, 0.5) << c.in << "->" << c.out;
    }
}

}  // namespace
