/*
 * Renders blocks from a RenderSource and checks how it mixes its rings. A small fixture keeps the
 * producer ends, the gain cells and the counters, so a test can queue samples, change a gain and
 * then render on its own thread, which makes every result exact to the sample. Covered are empty
 * rings, the discarding of old frames, the gradual approach to a new gain, and clamping of the
 * sum.
 */
#include "qx/audio/render_source.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qx::audio::GainCell;
using qx::audio::make_audio_ring;
using qx::audio::MixSource;
using qx::audio::RenderSource;
using qx::audio::RingProducer;
using qx::audio::StreamCounters;

using Mode = MixSource::Mode;

// A render source over fresh rings, one per (mode, gain); the producers stay here.
struct Mixer {
    std::vector<RingProducer> rings;
    // The cells are shared with the sources, so storing a value here changes the target gain of a
    // source already built.
    std::vector<std::shared_ptr<GainCell>> gains;
    std::shared_ptr<StreamCounters> counters = std::make_shared<StreamCounters>();
    std::unique_ptr<RenderSource> source;

    Mixer(std::initializer_list<std::pair<Mode, float>> inputs, std::uint64_t capacity = 48000) {
        std::vector<MixSource> sources;
        for (auto [mode, gain] : inputs) {
            auto [tx, rx] = make_audio_ring(capacity);
            rings.push_back(std::move(tx));
            gains.push_back(std::make_shared<GainCell>(gain));
            sources.emplace_back(mode, RenderSource::kMaxQueued, std::move(rx), gains.back());
        }
        source = std::make_unique<RenderSource>(std::move(sources), counters);
    }
    std::vector<float> render(std::size_t n) {
        // The buffer starts at 7, a value the clamped mix cannot produce, so a frame left
        // unwritten stands out.
        std::vector<float> out(n, 7.0F);
        source->render(out);
        return out;
    }
};

// The gains are changed before the first render. With nothing to play there is no click to avoid,
// so current_gain reaches the new value within one block. Missing frames count once per block
// position, not once per empty source: 480, not 960.
TEST(RenderSourceTest, EmptyRingsGiveSilenceCountedAsMissingAndJumpToTheTarget) {
    Mixer m({{Mode::PlayAll, 1.0F}, {Mode::LatencyCapped, 0.2F}});
    m.gains[0]->store(0.5F);
    m.gains[1]->store(0.0F);
    const auto out = m.render(480);
    EXPECT_EQ(out, std::vector<float>(480, 0.0F));
    EXPECT_EQ(m.counters->missing_frames.load(), 480u);
    EXPECT_EQ(m.counters->frames.load(), 480u);
    EXPECT_EQ(m.source->sources()[0].current_gain, 0.5F);
    EXPECT_EQ(m.source->sources()[1].current_gain, 0.0F);
}

TEST(RenderSourceTest, LatencyCappedSourceKeepsOnlyTheNewestFramesBeyondTheCap) {
    struct Case {
        Mode mode;
        std::size_t queued;
        std::uint64_t left;
        float first;  // the first frame played
        std::uint64_t capped;
    };
    // The first case is cut from 6000 to 4800 and then read down to 4320. The second also holds
    // more than 4800 but stays whole, since cutting starts only beyond a further block of slack.
    const Case cases[] = {
        {Mode::LatencyCapped, 6000, 4320, 1200.0F, 1200},  // 1200 discarded, 480 read
        {Mode::LatencyCapped, 5000, 4520, 0.0F, 0},        // within max_queued + 480: nothing discarded
        {Mode::PlayAll, 40000, 39520, 0.0F, 0},            // the translation queues never discard
    };
    for (const auto& c : cases) {
        Mixer m({{c.mode, 1.0F}});
        std::vector<float> frames(c.queued);
        // The small step keeps the longest ramp, 40000 frames, below 0.4, clear of the clamp.
        for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i) * 1e-5F;
        ASSERT_EQ(m.rings[0].push(frames), c.queued);
        const auto out = m.render(480);
        EXPECT_EQ(m.rings[0].queued(), c.left) << c.queued;
        EXPECT_NEAR(out[0], c.first * 1e-5F, 1e-7F) << c.queued;
        EXPECT_EQ(m.counters->missing_frames.load(), 0u);
        EXPECT_EQ(m.counters->capped_frames.load(), c.capped) << c.queued;
    }
}

TEST(RenderSourceTest, GainChangesRampPerSampleWithTheOnePoleCoefficient) {
    Mixer m({{Mode::PlayAll, 0.0F}});
    m.rings[0].push(std::vector<float>(4800, 0.5F));
    m.gains[0]->store(1.0F);
    const auto out = m.render(2400);

    // After k samples the gain is 1 - (1 - 0.002)^k.
    for (std::size_t k : {1u, 500u, 2300u}) {
        // Sample k sits at index k - 1, because the gain moves one step before the first sample is
        // scaled. For k = 500 this gives 0.632.
        const double gain = 1.0 - std::pow(1.0 - 0.002, static_cast<double>(k));
        EXPECT_NEAR(out[k - 1], 0.5 * gain, 1e-4) << k;
    }
    EXPECT_NEAR(out[499] / 0.5F, 0.632F, 0.002F);
    EXPECT_GT(out[2399] / 0.5F, 0.99F);  // 99 % within about 2300 samples
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_GE(out[i], out[i - 1]);

    // The ramp carries on from where the previous block left it.
    const float reached = m.source->sources()[0].current_gain;
    const auto next = m.render(1);
    // One more sample closes 0.2 % of the remaining distance to 1.
    EXPECT_NEAR(next[0], 0.5F * (reached + (1.0F - reached) * 0.002F), 1e-6F);
}

TEST(RenderSourceTest, MixesSourcesAtTheirGainsAndClampsToFullScale) {
    Mixer m({{Mode::PlayAll, 1.0F}, {Mode::LatencyCapped, 0.5F}});
    m.rings[0].push(std::vector<float>(100, 0.9F));
    m.rings[1].push(std::vector<float>(480, 0.4F));
    const auto out = m.render(480);
    EXPECT_FLOAT_EQ(out[0], 1.0F);    // 0.9 + 0.2 clamped
    EXPECT_FLOAT_EQ(out[100], 0.2F);  // only the second source is left
    EXPECT_EQ(m.counters->missing_frames.load(), 0u);  // one source filled the block

    m.rings[0].push(std::vector<float>(10, -0.9F));
    m.rings[1].push(std::vector<float>(10, -0.4F));
    // The gain climbs from 0.5 towards 4, reaching 0.507 at the first sample; -0.9 - 0.203 is
    // already below -1 and is clamped.
    m.gains[1]->store(4.0F);
    const auto low = m.render(20);
    EXPECT_FLOAT_EQ(low[0], -1.0F);
    EXPECT_FLOAT_EQ(low[15], 0.0F);
    // Both rings run dry after 10 of the 20 frames, so only the other 10 are missing.
    EXPECT_EQ(m.counters->missing_frames.load(), 10u);
    EXPECT_EQ(m.counters->frames.load(), 500u);
}

}  // namespace
