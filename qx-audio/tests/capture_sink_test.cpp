/*
 * Pushes sample blocks through a CaptureSink and checks both what reaches its rings and what its
 * counters report. The sink takes over the producer ends, while the test keeps the consumer ends
 * and a shared reference to the counters, so it can inspect both after every push. Ring contents
 * show which part of a block survives when space runs out; the counters show how losses and runs
 * of silence are tallied.
 */
#include "qx/audio/capture_sink.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qx::audio::CaptureSink;
using qx::audio::make_audio_ring;
using qx::audio::RingProducer;
using qx::audio::StreamCounters;

// An initializer list would copy its elements, so the producers are moved in one at a time.
std::vector<RingProducer> producers(RingProducer a, RingProducer b) {
    std::vector<RingProducer> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
}

TEST(CaptureSinkTest, FansOutKeepingWhatFitsAndSumsTheDropsOverRings) {
    auto [big_tx, big_rx] = make_audio_ring(1000);
    auto [small_tx, small_rx] = make_audio_ring(300);
    small_tx.push(std::vector<float>(200, 9.0F));  // 100 frames free
    auto counters = std::make_shared<StreamCounters>();
    CaptureSink sink(producers(std::move(big_tx), std::move(small_tx)), counters);

    std::vector<float> block(480);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
    sink.push(block, 123);

    EXPECT_EQ(big_rx.queued(), 480u);
    std::vector<float> out(300);
    ASSERT_EQ(small_rx.read(out), 300u);
    EXPECT_EQ(out[199], 9.0F);
    EXPECT_EQ(out[200], 0.0F);    // the block's first frame
    EXPECT_EQ(out[299], 99.0F);   // ...up to its 100th
    // The large ring loses nothing and the small one takes 100 of 480, hence 380. Frames are
    // counted once per block, not once per ring.
    EXPECT_EQ(counters->dropped_frames.load(), 380u);
    EXPECT_EQ(counters->frames.load(), 480u);
    EXPECT_EQ(counters->last_host_time_ns.load(), 123u);

    sink.push(block, 456);  // the big ring takes all 480; the emptied small one keeps 300
    EXPECT_EQ(counters->dropped_frames.load(), 380u + 180u);
    EXPECT_EQ(counters->frames.load(), 960u);
}

TEST(CaptureSinkTest, CountsRunsOfAllZeroBlocks) {
    auto counters = std::make_shared<StreamCounters>();
    CaptureSink sink({}, counters);  // a sink with no rings still counts
    const std::vector<float> zeros(480, 0.0F);
    // Negative zero compares equal to zero but has a different bit pattern, so a bytewise test for
    // silence would miss it.
    std::vector<float> negative_zero(480, -0.0F);
    std::vector<float> one_sample(480, 0.0F);
    one_sample[479] = 1e-30F;
    std::vector<float> nan(480, 0.0F);
    // A NaN is not equal to zero, so it has to end a run just as the tiny sample does.
    nan[7] = std::numeric_limits<float>::quiet_NaN();

    sink.push(zeros, 0);
    sink.push(negative_zero, 0);
    EXPECT_EQ(counters->zero_blocks.load(), 2u);
    sink.push(one_sample, 0);
    EXPECT_EQ(counters->zero_blocks.load(), 0u);
    sink.push(zeros, 0);
    sink.push(nan, 0);
    EXPECT_EQ(counters->zero_blocks.load(), 0u);
    EXPECT_EQ(counters->frames.load(), 5u * 480u);
    EXPECT_EQ(counters->dropped_frames.load(), 0u);
}

}  // namespace
