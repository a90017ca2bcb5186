#include "pcm_ring.hpp"

#include <array>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "pacer_schedule.hpp"

namespace qx::aoq::detail {
namespace {

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t first = 0) {
    std::vector<std::int16_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

using Frame = std::array<std::int16_t, PcmRing::kFrameSamples>;

TEST(PcmRing, BacklogOverHalfASecondKeepsTheNewest100Ms) {
    struct Case {
        std::vector<std::size_t> pushes;  // chunk sizes, in order
        bool last_kept_all;
        std::uint32_t queued;
    };
    const Case cases[] = {
        {{8000}, true, 8000},          // exactly 500 ms is fine
        {{8000, 1}, false, 1600},      // one more trims
        {{40000}, false, 1600},        // larger than the ring: newest 32000, then trimmed
        {{0}, true, 0},                // an empty push only checks
    };
    for (const auto& c : cases) {
        PcmRing ring;
        bool kept = true;
        std::int16_t next = 0;
        for (const auto n : c.pushes) {
            const auto chunk = ramp(n, next);
            next = static_cast<std::int16_t>(next + n);
            kept = ring.push(chunk);
        }
        EXPECT_EQ(kept, c.last_kept_all) << c.pushes.size();
        EXPECT_EQ(ring.queued(), c.queued);
    }
}

TEST(PcmRing, TrimmedRingContinuesWithTheNewestSamples) {
    PcmRing ring;
    const auto samples = ramp(40000);  // values wrap past 32767, compared as int16
    EXPECT_FALSE(ring.push(samples));
    Frame frame{};
    ASSERT_TRUE(ring.take_frame(frame));
    EXPECT_EQ(frame[0], samples[40000 - 1600]);
    EXPECT_EQ(frame[319], samples[40000 - 1600 + 319]);
}

TEST(PcmRing, NeedsSixtyMillisecondsBeforeTheFirstRealFrame) {
    PcmRing ring;
    Frame frame{};
    ring.push(ramp(959, 1));
    EXPECT_FALSE(ring.take_frame(frame));
    EXPECT_EQ(frame, Frame{});
    EXPECT_EQ(ring.queued(), 959u);

    ring.push(ramp(1, 960));
    ASSERT_TRUE(ring.take_frame(frame));
    EXPECT_EQ(frame[0], 1);
    // Primed: whole frames are taken down to the last one...
    EXPECT_TRUE(ring.take_frame(frame));
    EXPECT_TRUE(ring.take_frame(frame));
    EXPECT_EQ(frame[319], 960);
    EXPECT_EQ(ring.queued(), 0u);
    // ...then a short ring sends silence and needs 960 again.
    EXPECT_FALSE(ring.take_frame(frame));
    ring.push(ramp(320, 5));
    EXPECT_FALSE(ring.take_frame(frame));
    EXPECT_FALSE(ring.primed());
    EXPECT_EQ(ring.queued(), 320u);
}

TEST(PcmRing, PrimedRingStopsBelowOneFrame) {
    PcmRing ring;
    Frame frame{};
    ring.push(ramp(960 + 319));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ring.take_frame(frame)) << i;
    EXPECT_FALSE(ring.take_frame(frame));
    EXPECT_EQ(ring.queued(), 319u);
}

TEST(PacerSchedule, OnTimeFramesFollowTheAbsoluteSchedule) {
    constexpr std::uint64_t p = kPacerPeriodNs;
    struct Case {
        std::uint64_t deadline, now;
        PacerStep expected;
    };
    const Case cases[] = {
        {0, 0, {p, true}},                 // on time: wait for the next slot
        {0, 5 * p, {p, true}},             // late but within 10 periods: catch up
        {0, 11 * p, {p, true}},            // exactly 10 periods behind the next slot
        {0, 11 * p + 1, {11 * p + 1, false}},  // further behind: restart from now, no wait
        {100 * p, 200 * p, {200 * p, false}},
    };
    for (const auto& c : cases) {
        const PacerStep step = next_pacer_step(c.deadline, c.now);
        EXPECT_EQ(step.deadline, c.expected.deadline) << c.now;
        EXPECT_EQ(step.wait, c.expected.wait) << c.now;
    }
}

}  // namespace
}  // namespace qx::aoq::detail
