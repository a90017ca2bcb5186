/*
 * Pull tests for the audio converter that a World hands out. A test fills a Source, makes a
 * converter between two formats and calls fill, which calls back into give for input until the
 * output is full or the source runs dry. Short inputs are compared sample for sample, while longer
 * ones are sine tones whose pitch and level are measured after conversion. The Source carries the
 * read position from one callback to the next, so a source is used up by the fills it has fed.
 */
#include "simplat/converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "simplat/world.hpp"

namespace simplat {
namespace {

// Returned by give together with zero frames to mean a pause. Zero frames with kOk means the end
// of the stream instead, so the status alone tells the two apart.
constexpr auto kNoMoreData = static_cast<Status>(fourcc("nmd!"));

// Hands out interleaved samples of `channels` channels, all at once or in pieces, then
// either "nothing more for now" or the end of the stream.
struct Source {
    std::vector<float> samples;
    std::uint32_t channels = 1;
    std::size_t at = 0;            // frames handed out
    bool end_of_stream = false;
    bool split = false;            // one buffer per channel
    // Owns the memory that the split buffers point into, so those pointers hold only until the
    // next ask replaces the planes.
    std::vector<std::vector<float>> planes;
    std::uint32_t asks = 0;

    std::size_t frames() const { return samples.size() / channels; }
};

Status give(std::uint32_t* io_frames, BufferList* data, void* user) {
    auto* src = static_cast<Source*>(user);
    ++src->asks;
    // Clamps the request to what is left: with 3 frames in the source and 8 asked for, the first
    // ask yields 3 and the next one 0, which takes the branch below.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(*io_frames, src->frames() - src->at));
    if (n == 0) {
        *io_frames = 0;
        return src->end_of_stream ? Status::kOk : kNoMoreData;
    }
    // The position counts frames, not samples, so it is scaled by the channel count: frame 2 of a
    // stereo source starts at sample 4.
    const float* first = src->samples.data() + src->at * src->channels;
    if (src->split) {
        // Split delivery writes one entry of data->buffers per channel, so the caller's list must
        // have room for that many.
        src->planes.assign(src->channels, std::vector<float>(n));
        for (std::uint32_t c = 0; c < src->channels; ++c) {
            for (std::uint32_t f = 0; f < n; ++f) {
                src->planes[c][f] = first[f * src->channels + c];
            }
            data->buffers[c] = Buffer{1, n * 4, src->planes[c].data()};
        }
    } else {
        // The samples are lent, not copied. The cast only satisfies the non-const pointer in
        // Buffer, and the vector must stay as it is while the converter reads.
        data->buffers[0] = Buffer{src->channels, n * src->channels * 4, const_cast<float*>(first)};
    }
    src->at += n;
    *io_frames = n;
    return Status::kOk;
}

std::vector<float> sine(double hz, double rate, std::size_t frames, std::uint32_t channels = 1) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        // With an amplitude of 0.5 the RMS is 0.5 / sqrt(2), about 0.354, which the tests check.
        // Each channel gets the same value, so averaging channels leaves the level alone.
        const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * f / rate));
        for (std::uint32_t c = 0; c < channels; ++c) {
            out[f * channels + c] = v;
        }
    }
    return out;
}

// Frequency (from upward zero crossings) and RMS of a mono run.
struct Measure {
    double hz = 0;
    double rms = 0;
};

Measure measure(const std::vector<float>& x, double rate) {
    Measure m;
    int crossings = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    double sum = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        sum += x[i] * x[i];
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (crossings++ == 0) {
                first = i;
            }
            last = i;
        }
    }
    // N upward crossings enclose N - 1 whole periods. For example, 11 crossings over 480 frames at
    // 48000 Hz give 10 * 48000 / 480 = 1000 Hz. Fewer than two crossings enclose no period and
    // give 0, which also avoids dividing by zero.
    m.hz = crossings > 1 ? (crossings - 1) * rate / static_cast<double>(last - first) : 0;
    m.rms = std::sqrt(sum / static_cast<double>(x.size()));
    return m;
}

class ConverterTest : public ::testing::Test {
protected:
    std::unique_ptr<Converter> make(const StreamFormat& from, const StreamFormat& to) {
        std::unique_ptr<Converter> conv;
        // A refusal is recorded without stopping the test, so the caller still goes on to use the
        // returned pointer.
        EXPECT_EQ(world.new_converter(from, to, &conv), Status::kOk);
        return conv;
    }

    // Pulls everything the source gives through `conv`, `chunk` frames per fill.
    std::vector<float> drain(Converter& conv, Source& src, std::uint32_t chunk, Status* last = nullptr) {
        const std::uint32_t ch = conv.destination_format().channels_per_frame;
        std::vector<float> out;
        std::vector<float> buffer(chunk * ch);
        for (;;) {
            Buffer b{ch, chunk * ch * 4, buffer.data()};
            BufferList list{1, &b};
            // In and out parameter: it goes in as the capacity and comes back as the frames
            // written, so it has to be set again for each fill.
            std::uint32_t frames = chunk;
            const Status status = conv.fill(&give, &src, &frames, &list);
            out.insert(out.end(), buffer.begin(), buffer.begin() + frames * ch);
            if (last != nullptr) {
                *last = status;
            }
            if (frames < chunk) {
                return out;
            }
        }
    }

    World world;
};

TEST(Float32Format, MonoOneBufferPerChannelIsPackedFloatOfFourBytes) {
    const StreamFormat f = float32_format(44100, 1, false);
    EXPECT_EQ(f.sample_rate, 44100.0);
    EXPECT_EQ(f.format_id, fourcc("lpcm"));
    EXPECT_EQ(f.format_flags, 41u);  // float, packed, one buffer per channel
    EXPECT_EQ(f.bytes_per_packet, 4u);
    EXPECT_EQ(f.frames_per_packet, 1u);
    EXPECT_EQ(f.bytes_per_frame, 4u);
    EXPECT_EQ(f.channels_per_frame, 1u);
    EXPECT_EQ(f.bits_per_channel, 32u);
    // Interleaving clears the one-buffer-per-channel flag, 41 - 32 = 9, and a frame then spans
    // both channels: 2 * 4 = 8 bytes.
    const StreamFormat stereo = float32_format(48000, 2, true);
    EXPECT_EQ(stereo.format_flags, 9u);
    EXPECT_EQ(stereo.bytes_per_frame, 8u);
}

TEST_F(ConverterTest, RateConversionKeepsPitchLevelAndLength) {
    struct Case {
        double from, to;
    };
    for (const Case c : {Case{44100, 48000}, Case{48000, 16000}, Case{16000, 48000}, Case{48000, 24000}}) {
        auto conv = make(float32_format(c.from, 1, false), float32_format(c.to, 1, false));
        Source src{.samples = sine(1000, c.from, static_cast<std::size_t>(c.from)), .end_of_stream = true};
        // The last fill comes up short only after give has reported the end, so the output
        // includes the flushed tail. The length check below allows 0.2 percent, or 96 frames at
        // 48000 Hz.
        const std::vector<float> out = drain(*conv, src, 1024);
        // One second in, one second out once the end of the stream flushed the resampler.
        EXPECT_NEAR(static_cast<double>(out.size()), c.to, c.to * 0.002) << c.from << " -> " << c.to;
        // Only the middle half is measured, which keeps the resampler's edges at the start and the
        // end out of the pitch and level.
        const Measure m = measure(std::vector<float>(out.begin() + out.size() / 4, out.end() - out.size() / 4), c.to);
        EXPECT_NEAR(m.hz, 1000.0, 2.0) << c.from << " -> " << c.to;
        EXPECT_NEAR(m.rms, 0.5 / std::sqrt(2.0), 0.01) << c.from << " -> " << c.to;
    }
}

TEST_F(ConverterTest, ChannelsAreAveragedDownAndCopiedUp) {
    // Stereo to mono at the same rate: the average of the two channels, frame for frame.
    auto down = make(float32_format(48000, 2, true), float32_format(48000, 1, true));
    Source stereo{.samples = {1.0f, 0.0f, 0.5f, -0.5f, -1.0f, 0.25f}, .channels = 2, .end_of_stream = true};
    // Worked by hand: (1 + 0) / 2 = 0.5, (0.5 - 0.5) / 2 = 0 and (-1 + 0.25) / 2 = -0.375.
    EXPECT_EQ(drain(*down, stereo, 8), (std::vector<float>{0.5f, 0.0f, -0.375f}));

    // Mono to stereo, non-interleaved out: the same sample in each buffer.
    auto up = make(float32_format(48000, 1, true), float32_format(48000, 2, false));
    Source mono{.samples = {0.1f, 0.2f, 0.3f}, .end_of_stream = true};
    // The 9.0 is a marker: four frames are asked for but the source has three, so the last slot
    // must still hold it afterwards.
    std::vector<float> left(4, 9.0f);
    std::vector<float> right(4, 9.0f);
    Buffer buffers[2] = {{1, 16, left.data()}, {1, 16, right.data()}};
    BufferList list{2, buffers};
    std::uint32_t frames = 4;
    EXPECT_EQ(up->fill(&give, &mono, &frames, &list), Status::kOk);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(left, (std::vector<float>{0.1f, 0.2f, 0.3f, 9.0f}));
    EXPECT_EQ(right, left);

    // Non-interleaved stereo in, resampled to mono: still the tone, at the new rate.
    auto both = make(float32_format(44100, 2, false), float32_format(48000, 1, true));
    // Both channels carry the same tone, so the mix to mono should keep the full level, and one
    // expected RMS serves here too.
    Source split{.samples = sine(1000, 44100, 44100, 2), .channels = 2, .end_of_stream = true, .split = true};
    const Measure m = measure(drain(*both, split, 4096), 48000);
    EXPECT_NEAR(m.hz, 1000.0, 2.0);
    EXPECT_NEAR(m.rms, 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(ConverterTest, EveryQualityConvertsAndReadsBack) {
    for (const std::uint32_t q : {quality::kMin, quality::kLow, quality::kMedium, quality::kHigh, quality::kMax}) {
        auto conv = make(float32_format(44100, 1, false), float32_format(48000, 1, false));
        ASSERT_EQ(conv->set_property(converter_prop::kQuality, sizeof q, &q), Status::kOk);
        std::uint32_t back = 0;
        std::uint32_t size = sizeof back;
        ASSERT_EQ(conv->get_property(converter_prop::kQuality, &size, &back), Status::kOk);
        EXPECT_EQ(back, q);
        Source src{.samples = sine(3000, 44100, 44100), .end_of_stream = true};
        // The whole output is measured here, edges included, and the limits are wider than in the
        // rate test because the lowest quality has to pass as well.
        const Measure m = measure(drain(*conv, src, 4096), 48000);
        EXPECT_NEAR(m.hz, 3000.0, 5.0) << "quality " << q;
        EXPECT_NEAR(m.rms, 0.5 / std::sqrt(2.0), 0.02) << "quality " << q;
    }
}

TEST_F(ConverterTest, PropertyCallsCheckSelectorAndSize) {
    auto conv = make(float32_format(44100, 1, false), float32_format(48000, 1, false));
    const std::uint32_t q = quality::kHigh;
    EXPECT_EQ(conv->set_property(fourcc("zzzz"), sizeof q, &q), Status::kUnknownProperty);
    // The variable has four bytes but the call declares two. The declared size is what must be
    // checked.
    EXPECT_EQ(conv->set_property(converter_prop::kQuality, 2, &q), Status::kBadPropertySize);
    std::uint16_t small = 0;
    std::uint32_t size = sizeof small;
    EXPECT_EQ(conv->get_property(converter_prop::kQuality, &size, &small), Status::kBadPropertySize);
}

TEST_F(ConverterTest, NothingMoreForNowEndsTheFillButKeepsTheHistory) {
    // The capture side's way: push 4096 frames at a time, each fill takes them all and says
    // "no more data"; over many pushes the output follows the rate ratio.
    auto conv = make(float32_format(44100, 1, false), float32_format(48000, 1, false));
    // One continuous tone is cut into pushes, so a converter that dropped its history between
    // fills would break the phase at each cut.
    const std::vector<float> input = sine(1000, 44100, 4096 * 20);
    std::vector<float> out;
    // One push yields about 4096 * 48000 / 44100 = 4458 frames. The buffer is larger, so a fill
    // ends because the input ran out and not because the output is full.
    std::vector<float> buffer(5483);
    for (std::size_t push = 0; push < 20; ++push) {
        // Each push gets a new Source with end_of_stream left false, so running dry reports a
        // pause and the resampler is not flushed.
        Source src{.samples = std::vector<float>(input.begin() + push * 4096, input.begin() + (push + 1) * 4096)};
        Buffer b{1, static_cast<std::uint32_t>(buffer.size() * 4), buffer.data()};
        BufferList list{1, &b};
        std::uint32_t frames = static_cast<std::uint32_t>(buffer.size());
        EXPECT_EQ(conv->fill(&give, &src, &frames, &list), kNoMoreData);
        EXPECT_EQ(src.at, 4096u);
        out.insert(out.end(), buffer.begin(), buffer.begin() + frames);
    }
    // 81920 input frames correspond to about 89164.6 output frames. Without a flush the output may
    // fall short of that but must not exceed it.
    const double expected = 20 * 4096 * 48000.0 / 44100.0;
    EXPECT_LE(static_cast<double>(out.size()), expected);
    EXPECT_GT(static_cast<double>(out.size()), expected - 2000);  // only the resampler's latency is missing
    // The first 4096 output frames are skipped to leave out the resampler's start.
    const Measure m = measure(std::vector<float>(out.begin() + 4096, out.end()), 48000);
    EXPECT_NEAR(m.hz, 1000.0, 2.0);  // no seams where pushes meet
}

TEST_F(ConverterTest, EqualRatesAndChannelsPassSamplesThroughUnchanged) {
    auto conv = make(float32_format(48000, 1, false), float32_format(48000, 1, false));
    Source src{.samples = {0.5f, -0.25f, 0.125f, 1.0f}};
    std::vector<float> out(3);
    Buffer b{1, 12, out.data()};
    BufferList list{1, &b};
    std::uint32_t frames = 100;  // more than the buffer holds: bounded by the buffer
    EXPECT_EQ(conv->fill(&give, &src, &frames, &list), Status::kOk);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(out, (std::vector<float>{0.5f, -0.25f, 0.125f}));
}

TEST_F(ConverterTest, UnsupportedFormatsAndInjectedFailuresAreRefused) {
    StreamFormat int16 = float32_format(48000, 1, true);
    int16.format_flags = format_flag::kSignedInteger | format_flag::kPacked;
    int16.bits_per_channel = 16;
    StreamFormat no_channels = float32_format(48000, 0, true);
    StreamFormat other_codec = float32_format(48000, 1, true);
    other_codec.format_id = fourcc("aac ");
    const StreamFormat good = float32_format(48000, 1, true);
    // Each bad format is tried on both sides, since source and destination must be checked alike,
    // and a refusal must leave the pointer null.
    for (const StreamFormat& bad : {int16, no_channels, other_codec, float32_format(0, 1, true),
                                    float32_format(-44100, 1, true), float32_format(std::nan(""), 1, true),
                                    float32_format(INFINITY, 1, true)}) {
        std::unique_ptr<Converter> conv;
        EXPECT_EQ(world.new_converter(bad, good, &conv), Status::kFormatNotSupported);
        EXPECT_EQ(world.new_converter(good, bad, &conv), Status::kFormatNotSupported);
        EXPECT_EQ(conv, nullptr);
    }

    // An injected failure is used up by one matching call: the next new_converter, inside make,
    // must succeed again.
    world.inject_failure({.call = Call::kNewConverter, .status = static_cast<Status>(-50)});
    std::unique_ptr<Converter> conv;
    EXPECT_EQ(world.new_converter(good, good, &conv), static_cast<Status>(-50));
    conv = make(good, float32_format(44100, 1, true));
    world.inject_failure({.call = Call::kConvert, .status = Status::kUnspecified});
    Source src{.samples = sine(1000, 48000, 4800)};
    std::vector<float> out(512);
    Buffer b{1, 2048, out.data()};
    BufferList list{1, &b};
    std::uint32_t frames = 512;
    EXPECT_EQ(conv->fill(&give, &src, &frames, &list), Status::kUnspecified);
    EXPECT_EQ(frames, 0u);
    // The failure has to strike before any input is pulled, so that no source frames are lost.
    EXPECT_EQ(src.asks, 0u);

    // An input procedure that promises frames but gives no samples is refused, not read.
    auto promise_only = [](std::uint32_t* io_frames, BufferList*, void*) {
        *io_frames = 64;
        return Status::kOk;
    };
    // The refused fill above set frames to 0, so the request is restored before each further call.
    frames = 512;
    EXPECT_EQ(conv->fill(promise_only, nullptr, &frames, &list), Status::kIllegalOperation);
    EXPECT_EQ(frames, 0u);
    // An output list without buffers gets nothing.
    BufferList empty{0, nullptr};
    frames = 512;
    EXPECT_EQ(conv->fill(&give, &src, &frames, &empty), Status::kOk);
    EXPECT_EQ(frames, 0u);
}

}  // namespace
}  // namespace simplat
