/*
 * Tests the path from raw device buffers to the application's mono 48 kHz callback: counting
 * frames, mixing channels, splitting into chunks, time stamps and rate conversion. Most cases
 * build input with Buffers, run it through a CaptureProcessor and inspect the calls kept by a
 * CaptureLog. The last tests check the errors thrown for bad rates and for a converter that cannot
 * be created, including the playback classes. Failures are injected through the simulated platform
 * of the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_fixture.hpp"
#include "kit_fixture.hpp"
#include "qxak/capture_processor.hpp"
#include "qxak/error.hpp"
#include "qxak/output_renderer.hpp"
#include "simplat/host_clock.hpp"

namespace qxak {
namespace {

using testing::Buffers;
using testing::CaptureLog;
using testing::KitTest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FrameCount, SmallestOverTheBuffersThatHaveData) {
    // The stereo buffer holds 300 frames; the mono one is cut to 800 bytes, which is 200 frames
    // and becomes the result.
    Buffers mixed({2, 1, 1}, 300);
    mixed.buffer(1).bytes = 200 * 4;       // a shorter mono buffer
    mixed.buffer(2).data = nullptr;        // ignored
    EXPECT_EQ(frame_count(mixed.list()), 200u);

    Buffers none({2, 2}, 64);
    none.buffer(0).data = nullptr;
    none.buffer(1).data = nullptr;
    EXPECT_EQ(frame_count(none.list()), 0u);

    Buffers zero_channels({0}, 50);        // counts as one channel
    EXPECT_EQ(frame_count(zero_channels.list()), 50u);

    Buffers partial({2}, 1);
    // A stereo frame takes 8 bytes, so 7 bytes round down to none.
    partial.buffer(0).bytes = 7;           // less than one stereo frame
    EXPECT_EQ(frame_count(partial.list()), 0u);
}

// A tick is numer / denom nanoseconds: 24,000,000 * 125 / 3 is exactly one second. The largest
// tick count times 125 / 3 does not fit in 64 bits and must stay at the maximum instead of
// wrapping round.
TEST(HostClockTest, ConvertsTicksWithTheTimeBaseAndSaturates) {
    const struct {
        HostClock clock;
        std::uint64_t ticks;
        std::uint64_t ns;
    } cases[] = {
        {{1, 1}, 123456789, 123456789},
        {{125, 3}, 24'000'000, 1'000'000'000},
        {{125, 3}, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
        {{3, 125}, 1000, 24},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.clock.to_ns(c.ticks), c.ns) << c.clock.numer << "/" << c.clock.denom << " " << c.ticks;
    }
}

TEST_F(KitTest, CanonicalCaptureIsChunkedAndStampedPerChunk) {
    CaptureLog log;
    CaptureProcessor capture(false, log.callback(), 48000);
    EXPECT_FALSE(capture.converts());
    Buffers input({1}, 10000);
    // Each sample holds its own index, so the first sample of a call shows where its chunk began.
    for (std::size_t i = 0; i < 10000; ++i) {
        input.samples(0)[i] = static_cast<float>(i);
    }
    const std::uint64_t h = 5'000'000'000;
    capture.process(input.list(), h);
    ASSERT_EQ(log.calls.size(), 3u);
    const struct {
        std::size_t frames;
        std::uint64_t time;
        float first;
    } expected[] = {{4096, h, 0}, {4096, h + 85'333'333, 4096}, {1808, h + 170'666'666, 8192}};
    // 10000 frames split into 4096, 4096 and 1808. Chunk times are offsets from the buffer's host
    // time: 4096 / 48000 s is 85,333,333.3 ns and 8192 / 48000 s is 170,666,666.7 ns, both cut to
    // whole nanoseconds.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log.calls[i].samples.size(), expected[i].frames);
        EXPECT_EQ(log.calls[i].host_time_ns, expected[i].time);
        EXPECT_EQ(log.calls[i].samples.front(), expected[i].first);
    }
    EXPECT_EQ(log.calls[2].samples.back(), 9999.0f);
}

// A rate this close to 48000 is not worth converting, but the time stamps still follow the real
// rate.
TEST_F(KitTest, RatesWithinHalfAHertzPassThroughWithTheirOwnTiming) {
    CaptureLog log;
    CaptureProcessor near(false, log.callback(), 48000.3);
    EXPECT_FALSE(near.converts());
    Buffers input({1}, 5000);
    near.process(input.list(), 0);
    ASSERT_EQ(log.calls.size(), 2u);
    // At 48000.3 Hz the second chunk starts about 533 ns earlier than it would at 48000, which the
    // next check tells apart.
    EXPECT_EQ(log.calls[1].host_time_ns, static_cast<std::uint64_t>(4096 * 1e9 / 48000.3));
    EXPECT_NE(log.calls[1].host_time_ns, 85'333'333u);

    // The limit itself converts: a distance of exactly 0.5 Hz needs a converter, 0.4 Hz does not.
    EXPECT_TRUE(CaptureProcessor(false, log.callback(), 48000.5).converts());
    EXPECT_TRUE(CaptureProcessor(false, log.callback(), 47999.5).converts());
    EXPECT_FALSE(CaptureProcessor(false, log.callback(), 47999.6).converts());
}

TEST_F(KitTest, MixdownAveragesEveryChannelOrTakesTheFirst) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> channels;
        bool first_only;
        bool null_first;
        float expected;
    };
    // Buffer b, channel k holds the value 1 + 10 * b + k in every frame.
    const Case cases[] = {
        {"stereo interleaved", {2}, false, false, (1 + 2) / 2.0f},
        {"two mono buffers", {1, 1}, false, false, (1 + 11) / 2.0f},
        {"single channel unscaled", {1}, false, false, 1},
        {"stereo + mono", {2, 1}, false, false, (1 + 2 + 11) / 3.0f},
        {"first channel of interleaved", {4}, true, false, 1},
        {"first buffer with data", {2, 2}, true, true, 11},
        {"null buffer skipped in average", {2, 2}, false, true, (11 + 12) / 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureLog log;
        CaptureProcessor capture(c.first_only, log.callback(), 48000);
        Buffers input(c.channels, 8);
        for (std::size_t b = 0; b < c.channels.size(); ++b) {
            for (std::size_t i = 0; i < input.samples(b).size(); ++i) {
                // The samples are interleaved, so the remainder gives the channel: buffer 1,
                // channel 1 holds 12. Distinct values reveal which channels went into the result.
                input.samples(b)[i] = 1.0f + 10.0f * static_cast<float>(b) + static_cast<float>(i % c.channels[b]);
            }
        }
        // The average then divides by the channels that have data: (11 + 12) / 2, not by all four.
        // In first-channel mode the choice moves on to buffer 1, which gives 11.
        if (c.null_first) {
            input.buffer(0).data = nullptr;
        }
        capture.process(input.list(), 0);
        // 8 frames fit in one chunk, so a single call is expected.
        ASSERT_EQ(log.calls.size(), 1u);
        ASSERT_EQ(log.calls[0].samples.size(), 8u);
        for (const float v : log.calls[0].samples) {
            EXPECT_FLOAT_EQ(v, c.expected);
        }
    }
}

// Input without data produces no call at all, neither an empty one nor one filled with silence.
TEST_F(KitTest, BuffersWithoutDataMakeNoCall) {
    CaptureLog log;
    CaptureProcessor capture(false, log.callback(), 48000);
    Buffers input({2, 1}, 64);
    input.buffer(0).data = nullptr;
    input.buffer(1).data = nullptr;
    capture.process(input.list(), 0);
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(KitTest, IngestTakesAValidHostTimeElseTheClockNow) {
    // Read once and compared exactly below, so the clock has to stand still during the test.
    const std::uint64_t now = simplat::host_clock::now();
    const struct {
        const char* what;
        bool present;
        simplat::TimeStamp stamp;
        std::uint64_t expected;
    } cases[] = {
        {"valid", true, {0, 777, simplat::time_flag::kHostTimeValid | simplat::time_flag::kSampleTimeValid}, 777},
        {"flag missing", true, {0, 777, simplat::time_flag::kSampleTimeValid}, now},
        {"zero host time", true, {0, 0, simplat::time_flag::kHostTimeValid}, now},
        {"no time stamp", false, {}, now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureLog log;
        CaptureProcessor capture(false, log.callback(), 48000);
        Buffers input({1}, 16);
        // The stamp's host time counts only if its flag is set and it is not zero; a valid sample
        // time does not replace it.
        capture.ingest(input.list(), c.present ? &c.stamp : nullptr);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].host_time_ns, c.expected);
    }
}

TEST_F(KitTest, StereoAt44100BecomesMono48000) {
    CaptureLog log;
    CaptureProcessor capture(false, log.callback(), 44100);
    ASSERT_TRUE(capture.converts());
    // A chunk of 4096 frames becomes 4458.2 at 48 kHz, rounded up to 4459; the headroom adds the
    // other 1024.
    EXPECT_EQ(capture.resampler()->output_capacity(), 5483u);
    // One second in device cycles of 441 frames: left 0.4, right 0.6.
    Buffers input({2}, 441);
    for (std::size_t i = 0; i < input.samples(0).size(); ++i) {
        input.samples(0)[i] = i % 2 == 0 ? 0.4f : 0.6f;
    }
    // 100 cycles of 441 frames are 44100 frames, one second of input, so at most 48000 frames can
    // come out. The cycles are 10 ms apart, as their host times show.
    for (int cycle = 0; cycle < 100; ++cycle) {
        capture.process(input.list(), 1000 + static_cast<std::uint64_t>(cycle) * 10'000'000);
    }
    ASSERT_FALSE(log.calls.empty());
    // The converter keeps some history back; nothing is invented.
    EXPECT_LE(log.frames(), 48000u);
    // Allows for the frames the converter still holds when the input ends.
    EXPECT_GE(log.frames(), 48000u - 2048u);
    for (const auto& call : log.calls) {
        EXPECT_FALSE(call.samples.empty());
        // A remainder of 0 means the stamp is one of the cycle times and was not shifted by the
        // conversion.
        EXPECT_EQ((call.host_time_ns - 1000) % 10'000'000, 0u);  // the cycle's own host time
    }
    // The last call is checked because the converter's start-up affects the first ones. By then
    // the mean of 0.4 and 0.6 has settled at 0.5.
    const auto& settled = log.calls.back().samples;
    for (const float v : settled) {
        EXPECT_NEAR(v, 0.5f, 1e-3f);
    }
}

// 20000 frames at 96 kHz make 10000 at 48 kHz. The split happens on the source side, at frames 0,
// 4096, 8192, 12288 and 16384, so no chunk exceeds what the resampler was sized for.
TEST_F(KitTest, LargeBuffersAtAnotherRateAreChunkedBeforeConversion) {
    CaptureLog log;
    CaptureProcessor capture(true, log.callback(), 96000);
    Buffers input({1}, 20000);
    std::fill(input.samples(0).begin(), input.samples(0).end(), 0.25f);
    capture.process(input.list(), 0);
    ASSERT_FALSE(log.calls.empty());
    for (const auto& call : log.calls) {
        // The stamps are cut to whole nanoseconds, so the source frame is recovered by rounding:
        // 42,666,666 ns gives 4096 again.
        EXPECT_LE(call.samples.size(), capture.resampler()->output_capacity());
        // Chunk starts are whole chunks of source frames apart.
        const double chunk = std::round(static_cast<double>(call.host_time_ns) * 96000 / 1e9);
        EXPECT_EQ(std::fmod(chunk, 4096.0), 0.0);
    }
    EXPECT_LE(log.frames(), 10000u);
    EXPECT_GE(log.frames(), 10000u - 2048u);
}

TEST_F(KitTest, AFailedConversionDropsTheChunk) {
    CaptureLog log;
    CaptureProcessor capture(false, log.callback(), 44100);
    // Injected after the constructor has made its converter, so that the conversion fails and not
    // the construction.
    world.inject_failure({.call = simplat::Call::kConvert, .status = simplat::Status::kUnspecified, .times = 1});
    Buffers input({1}, 4096);
    capture.process(input.list(), 0);
    // A failed chunk is lost without a call; the callback gets no silence in its place.
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(KitTest, ConstructionRejectsUnusableRates) {
    CaptureLog log;
    // Needed only to construct the playback classes; it renders nothing.
    const RenderCallback render{[](void*, float*, std::uint32_t) -> std::uint32_t { return 0; }, nullptr};
    struct Case {
        const char* what;
        // Wrapped in a function so that the constructor runs inside the try block below.
        std::function<void()> build;
        std::int32_t code;
        const char* message;
    };
    // Zero, negative and NaN are all refused. The capture and output classes check their own rate
    // first and report -8, while the resamplers used directly report -1. A frame count of 0 shares
    // the rate message, so valid rates appear in that text.
    const Case cases[] = {
        {"capture 0", [&] { CaptureProcessor(false, log.callback(), 0); }, -8, "capture sample rate is 0.0"},
        {"capture negative", [&] { CaptureProcessor(false, log.callback(), -44100); }, -8,
         "capture sample rate is -44100.0"},
        {"capture NaN", [&] { CaptureProcessor(false, log.callback(), kNaN); }, -8, "capture sample rate is nan"},
        {"output 0", [&] { OutputRenderer(render, 0); }, -8, "output sample rate is 0.0"},
        {"output NaN", [&] { OutputRenderer(render, kNaN); }, -8, "output sample rate is nan"},
        {"push input rate", [&] { PushResampler(4096, 0, 48000); }, -1,
         "invalid resampler rates 0.0 \u2192 48000.0"},
        {"push output rate", [&] { PushResampler(4096, 44100, kNaN); }, -1,
         "invalid resampler rates 44100.0 \u2192 nan"},
        {"push frames", [&] { PushResampler(0, 44100, 48000); }, -1, "invalid resampler rates 44100.0 \u2192 48000.0"},
        {"pull rate", [&] { PullResampler(4096, render, -1); }, -1, "invalid output rate -1.0"},
        {"pull frames", [&] { PullResampler(0, render, 44100); }, -1, "invalid output rate 44100.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.build();
            // Reached only if the constructor did not throw, which would otherwise pass unnoticed.
            ADD_FAILURE() << "built";
        } catch (const QXAKError& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

// The message must carry both rates and the status as text and number. The four characters 'fmt?'
// are the bytes 66 6D 74 3F in hexadecimal, which read as one integer are 1718449215.
TEST_F(KitTest, ConverterCreationFailureNamesTheCallAndItsRates) {
    CaptureLog log;
    const RenderCallback render{[](void*, float*, std::uint32_t) -> std::uint32_t { return 0; }, nullptr};
    const struct {
        std::function<void()> build;
        const char* message;
    } cases[] = {
        {[&] { CaptureProcessor(false, log.callback(), 44100); },
         "AudioConverterNew(44100.0 \u2192 48000.0) failed: OSStatus 'fmt?' (1718449215)"},
        {[&] { OutputRenderer(render, 22050.5); },
         "AudioConverterNew(48000 \u2192 22050.5) failed: OSStatus 'fmt?' (1718449215)"},
    };
    for (const auto& c : cases) {
        // Set again for each case, just before the constructor that asks for a converter.
        world.inject_failure({.call = simplat::Call::kNewConverter, .status = simplat::Status::kFormatNotSupported});
        try {
            c.build();
            ADD_FAILURE() << "built";
        } catch (const QXAKError& error) {
            // A failed platform call has its own code, separate from those for bad arguments.
            EXPECT_EQ(error.code(), -7);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace qxak
