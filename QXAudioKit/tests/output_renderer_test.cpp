/*
 * Plays sources with known samples through the output renderer and checks what lands in the device
 * buffers. At 48000 Hz the source is pulled directly in chunks of up to 4096 frames, while at
 * 44100 Hz a resampler sits in between. Either way the mono samples are copied to the channels of
 * the buffer list, and frames the source didn't supply become silence. The render tests mostly
 * fill the buffers with -1 first, a value no source plays, so frames left unwritten show up.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "audio_fixture.hpp"
#include "kit_fixture.hpp"
#include "qxak/output_renderer.hpp"

namespace qxak {
namespace {

using testing::Buffers;
using testing::KitTest;

// A render source that plays the ramp 1, 2, 3, … and writes `limit` frames at most per
// call (or claims `claim` frames whatever it wrote, when set).
struct RampSource {
    // Starts at 1 so that no ramp value equals the 0 used for silence.
    float next = 1;
    std::uint32_t limit = UINT32_MAX;
    std::uint32_t claim = 0;
    float constant = 0;  // when nonzero, played instead of the ramp
    // Records the size of each request, which lets the tests check chunking and the total pulled.
    std::vector<std::uint32_t> asked;

    static std::uint32_t render(void* context, float* samples, std::uint32_t frames) {
        auto* self = static_cast<RampSource*>(context);
        self->asked.push_back(frames);
        const std::uint32_t n = std::min(frames, self->limit);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The ramp advances only by what was written and carries on in the next call, so a
            // lost or repeated chunk shows as a jump.
            samples[i] = self->constant != 0 ? self->constant : self->next++;
        }
        return self->claim != 0 ? self->claim : n;
    }
    // Hands out a pointer to this object, so the source must outlive the renderer and stay where
    // it is.
    RenderCallback callback() { return {&render, this}; }
};

// 10000 frames split into requests of 4096, 4096 and 1808. With a limit of 1000, frames 0 to 999
// hold 1 to 1000, frames 1000 to 4095 are silent, and frame 4096 continues with 1001. A claim of
// 999999 must not shift the next chunk or write beyond the request.
TEST_F(KitTest, CanonicalPlaybackPullsChunksAndPadsWithSilence) {
    const struct {
        const char* what;
        std::uint32_t limit;
        std::uint32_t claim;
        std::uint32_t written;  // ramp values per 4096 request
    } cases[] = {
        {"full", UINT32_MAX, 0, 4096},
        {"short", 1000, 0, 1000},
        {"nothing", 0, 0, 0},
        {"claims more than asked", 4096, 999999, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RampSource source{.limit = c.limit, .claim = c.claim};
        OutputRenderer renderer(source.callback(), 48000);
        EXPECT_FALSE(renderer.converts());
        Buffers out({1}, 10000);
        std::fill(out.samples(0).begin(), out.samples(0).end(), -1.0f);  // stale data
        simplat::BufferList list = out.list();
        renderer.render(list);
        EXPECT_EQ(source.asked, (std::vector<std::uint32_t>{4096, 4096, 1808}));
        const std::vector<float>& s = out.samples(0);
        std::uint32_t offset = 0;
        float value = 1;
        for (const std::uint32_t chunk : {4096u, 4096u, 1808u}) {
            // The last chunk is shorter than 4096, so a full source writes only 1808 values there.
            const std::uint32_t written = std::min(c.written, chunk);
            for (std::uint32_t i = 0; i < chunk; ++i) {
                const float expected = i < written ? value++ : 0.0f;
                ASSERT_EQ(s[offset + i], expected) << "frame " << offset + i;
            }
            offset += chunk;
        }
    }
}

TEST_F(KitTest, EveryChannelOfEveryBufferGetsTheMonoSamples) {
    RampSource source;
    OutputRenderer renderer(source.callback(), 48000);
    Buffers out({2, 1, 1}, 64);
    // The storage behind samples(2) still exists, so the final check can show that it kept its
    // zeros.
    out.buffer(2).data = nullptr;  // left alone
    simplat::BufferList list = out.list();
    renderer.render(list);
    // The first buffer is interleaved stereo, so frame i sits at 2i and 2i + 1; the second is mono
    // and uses i directly.
    for (std::size_t i = 0; i < 64; ++i) {
        const float expected = static_cast<float>(i + 1);
        ASSERT_EQ(out.samples(0)[2 * i], expected);
        ASSERT_EQ(out.samples(0)[2 * i + 1], expected);
        ASSERT_EQ(out.samples(1)[i], expected);
    }
    EXPECT_TRUE(std::all_of(out.samples(2).begin(), out.samples(2).end(), [](float v) { return v == 0; }));
}

TEST(FanOut, WritesAtTheFrameOffsetAndSkipsItsOwnBuffer) {
    Buffers out({1, 3}, 8);
    const float mono[] = {5, 6};
    simplat::BufferList list = out.list();
    // The offset counts frames, not samples. In the three-channel buffer frame 3 starts at 3 * 3 =
    // 9, so 5 fills 9 to 11, 6 starts at 12, and 8 still belongs to the untouched frame 2.
    fan_out(mono, 2, list, 3);
    EXPECT_EQ(out.samples(0), (std::vector<float>{0, 0, 0, 5, 6, 0, 0, 0}));
    EXPECT_EQ(out.samples(1)[9], 5);
    EXPECT_EQ(out.samples(1)[11], 5);
    EXPECT_EQ(out.samples(1)[12], 6);
    EXPECT_EQ(out.samples(1)[8], 0);
    // The first buffer fanned out into the others, as the voice engine's source node does.
    Buffers same({1, 1}, 4);
    same.samples(0) = {1, 2, 3, 4};
    simplat::BufferList same_list = same.list();
    // Source and first buffer are the same memory here; its samples must survive while the second
    // buffer receives them.
    fan_out(same.samples(0).data(), 4, same_list, 0);
    EXPECT_EQ(same.samples(0), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(same.samples(1), (std::vector<float>{1, 2, 3, 4}));
    silence(same_list);
    EXPECT_EQ(same.samples(0), (std::vector<float>{0, 0, 0, 0}));
}

TEST_F(KitTest, PlaybackIntoAStereo44100DeviceIsFullEveryCycle) {
    RampSource source{.constant = 0.5f};
    OutputRenderer renderer(source.callback(), 44100);
    ASSERT_TRUE(renderer.converts());
    EXPECT_EQ(renderer.resampler()->scratch_capacity(), 5483u);
    Buffers out({2}, 441);
    simplat::BufferList list = out.list();
    for (int cycle = 0; cycle < 20; ++cycle) {
        // Refilled before each cycle, otherwise samples from the previous cycle could hide frames
        // that weren't written.
        std::fill(out.samples(0).begin(), out.samples(0).end(), -1.0f);
        renderer.render(list);
        for (const float v : out.samples(0)) {
            // The small negative margin tolerates resampler undershoot but still catches the -1
            // fill.
            ASSERT_GE(v, -0.01f);  // every frame written: nothing stale is left
        }
    }
    // Settled: the constant in both channels of every frame.
    for (std::size_t i = 0; i < out.samples(0).size(); ++i) {
        ASSERT_NEAR(out.samples(0)[i], 0.5f, 1e-3f) << i;
    }
    // The converter pulled about 48000 / 44100 of what it played.
    std::uint64_t pulled = 0;
    for (const std::uint32_t n : source.asked) {
        pulled += n;
    }
    // 20 cycles of 441 frames are 8820 played frames, which correspond to 9600 at 48000 Hz. The
    // wide tolerance leaves room for input pulled ahead of what was played.
    EXPECT_NEAR(static_cast<double>(pulled), 20 * 441 * 48000.0 / 44100.0, 2048);
}

TEST_F(KitTest, ASilentSourceOrAFailedConversionPlaysSilence) {
    RampSource silent{.limit = 0};
    OutputRenderer quiet(silent.callback(), 44100);
    Buffers out({2}, 1024);
    simplat::BufferList list = out.list();
    std::fill(out.samples(0).begin(), out.samples(0).end(), -1.0f);
    quiet.render(list);
    EXPECT_TRUE(std::all_of(out.samples(0).begin(), out.samples(0).end(), [](float v) { return v == 0; }));
    // Shows that the source really was asked, so the silence comes from its answer of zero frames.
    EXPECT_FALSE(silent.asked.empty());

    RampSource loud{.constant = 0.5f};
    OutputRenderer failing(loud.callback(), 44100);
    // The source is loud this time, so silence can only result from the conversion that fails
    // once.
    world.inject_failure({.call = simplat::Call::kConvert, .status = simplat::Status::kUnspecified, .times = 1});
    std::fill(out.samples(0).begin(), out.samples(0).end(), -1.0f);
    failing.render(list);
    EXPECT_TRUE(std::all_of(out.samples(0).begin(), out.samples(0).end(), [](float v) { return v == 0; }));
}

}  // namespace
}  // namespace qxak
