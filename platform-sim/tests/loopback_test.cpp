/*
 * Plays a ramp into one end of a loopback pair and checks that a recording process hears it at the
 * other. Samples go from the player's IO proc on the feed, through a backend, to the mic, while
 * the world's clock is advanced by hand. The test runs twice, once with the world's own storage
 * and once with a backend passed in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "sim_fixture.hpp"

namespace simplat {
namespace {

using namespace std::chrono_literals;
using testing::global;
using testing::read;

// A backend that counts what passes, around the world's own behaviour: silence unless written.
class CountingBackend final : public LoopbackBackend {
public:
    // Samples are filed under their absolute sample time: three frames at 100 fill keys 100, 101
    // and 102, so reads need not use the same block size as writes.
    void write(std::int64_t sample_time, const float* samples, std::uint32_t frames) override {
        for (std::uint32_t i = 0; i < frames; ++i) {
            kept[sample_time + i] = samples[i];
        }
        written += frames;
    }
    void read(std::int64_t sample_time, float* samples, std::uint32_t frames) override {
        for (std::uint32_t i = 0; i < frames; ++i) {
            auto it = kept.find(sample_time + i);
            samples[i] = it == kept.end() ? 0.0f : it->second;
        }
    }
    std::map<std::int64_t, float> kept;
    std::uint64_t written = 0;
};

class LoopbackTest : public ::testing::TestWithParam<bool> {
protected:
    World world;
};

TEST_P(LoopbackTest, WhatTheAppPlaysIntoTheFeedIsWhatAMeetingAppRecords) {
    auto counting = std::make_shared<CountingBackend>();
    // The counting object exists in both runs, so the last check can also show that it stays
    // untouched when it is not passed in.
    const LoopbackPair pair = world.add_loopback_pair({.backend = GetParam() ? counting : nullptr});
    EXPECT_EQ(read<std::uint32_t>(world, pair.feed, global(prop::kHidden)), 1u);
    EXPECT_EQ(read<std::uint32_t>(world, pair.mic, global(prop::kHidden)), 0u);
    EXPECT_EQ(read<std::uint32_t>(world, pair.mic, global(prop::kRunningSomewhere)), 0u);

    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true});
    // Recording starts 30 ms before the playing and ends 100 ms after it, so both edges of the
    // ramp fall inside the recording.
    world.start_recording(zoom, pair.mic);
    EXPECT_EQ(read<std::uint32_t>(world, pair.mic, global(prop::kRunningSomewhere)), 1u);
    world.advance(30ms);

    testing::RampPlayer ramp;
    IoProcId proc{};
    ASSERT_EQ(world.create_io_proc(pair.feed, &testing::RampPlayer::proc, &ramp, &proc), Status::kOk);
    ASSERT_EQ(world.start_io(pair.feed, proc), Status::kOk);
    world.advance(500ms);
    // Must come before ramp goes out of scope, because the proc was registered with its address.
    ASSERT_EQ(world.destroy_io_proc(pair.feed, proc), Status::kOk);
    world.advance(100ms);
    world.stop_recording(zoom);
    EXPECT_EQ(read<std::uint32_t>(world, pair.mic, global(prop::kRunningSomewhere)), 0u);

    const PlayedAudio heard = world.recorded(zoom);
    EXPECT_EQ(heard.channels, 1u);
    testing::expect_ramp(heard.samples, ramp.last);
    // The ramp's last value doubles as the number of frames played, so the backend must have been
    // given just as many.
    EXPECT_EQ(counting->written, GetParam() ? static_cast<std::uint64_t>(ramp.last) : 0u);
}

INSTANTIATE_TEST_SUITE_P(OwnRingAndGivenBackend, LoopbackTest, ::testing::Bool());

}  // namespace
}  // namespace simplat
