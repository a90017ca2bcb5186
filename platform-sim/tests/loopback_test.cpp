#include <gtest/gtest.h>

#include <algorithm>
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

// Plays a ramp 1, 2, 3, … into the first channel of its device.
Status play_ramp(ObjectId, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList* output, const TimeStamp*,
                 void* client) {
    auto* next = static_cast<float*>(client);
    const Buffer& b = output->buffers[0];
    auto* data = static_cast<float*>(b.data);
    for (std::uint32_t f = 0; f < b.bytes / (4 * b.channels); ++f) {
        data[f * b.channels] = ++*next;
    }
    return Status::kOk;
}

// Checks that `heard` is silence, then the ramp from 1 without a gap, then silence.
void expect_ramp(const std::vector<float>& heard, float last) {
    const auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, heard.end());
    float expected = 1.0f;
    auto it = first;
    for (; it != heard.end() && *it != 0.0f; ++it, ++expected) {
        ASSERT_EQ(*it, expected) << "at " << (it - heard.begin());
    }
    EXPECT_EQ(expected - 1.0f, last);
    EXPECT_TRUE(std::all_of(it, heard.end(), [](float v) { return v == 0.0f; }));
}

// A backend that counts what passes, around the world's own behaviour: silence unless written.
class CountingBackend final : public LoopbackBackend {
public:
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
    const LoopbackPair pair = world.add_loopback_pair({.backend = GetParam() ? counting : nullptr});
    EXPECT_EQ(read<std::uint32_t>(world, pair.feed, global(prop::kHidden)), 1u);
    EXPECT_EQ(read<std::uint32_t>(world, pair.mic, global(prop::kHidden)), 0u);
    EXPECT_EQ(read<std::uint32_t>(world, pair.mic, global(prop::kRunningSomewhere)), 0u);

    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true});
    world.start_recording(zoom, pair.mic);
    EXPECT_EQ(read<std::uint32_t>(world, pair.mic, global(prop::kRunningSomewhere)), 1u);
    world.advance(30ms);

    float next = 0;
    IoProcId proc{};
    ASSERT_EQ(world.create_io_proc(pair.feed, &play_ramp, &next, &proc), Status::kOk);
    ASSERT_EQ(world.start_io(pair.feed, proc), Status::kOk);
    world.advance(500ms);
    ASSERT_EQ(world.destroy_io_proc(pair.feed, proc), Status::kOk);
    world.advance(100ms);
    world.stop_recording(zoom);
    EXPECT_EQ(read<std::uint32_t>(world, pair.mic, global(prop::kRunningSomewhere)), 0u);

    const PlayedAudio heard = world.recorded(zoom);
    EXPECT_EQ(heard.channels, 1u);
    expect_ramp(heard.samples, next);
    EXPECT_EQ(counting->written, GetParam() ? static_cast<std::uint64_t>(next) : 0u);
}

INSTANTIATE_TEST_SUITE_P(OwnRingAndGivenBackend, LoopbackTest, ::testing::Bool());

}  // namespace
}  // namespace simplat
