// The worker's schedule as pure rules of the monotonic time: the idle period and the
// back-off table, the server's Retry-After, the 30 s guard on wake-ups while backing
// off, and the 600 s turn for polling old summaries.

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "qx/sync/sync_schedule.hpp"

namespace qx::sync {
namespace {

using namespace std::chrono_literals;
using rt::Duration;
using rt::Instant;

const Instant t0 = Instant{} + 1000s;

TEST(SyncSchedule, BacksOffTenThirtyHundredTwentySixHundredAndReturnsToFiveAfterACompleteCycle) {
    SyncSchedule s;
    Instant now = t0;
    EXPECT_EQ(s.delay(now), Duration(5s));
    const std::vector<Duration> expected = {10s, 30s, 120s, 600s, 600s, 600s};
    for (const Duration d : expected) {
        s.started(now);
        s.retry(now, std::nullopt);
        EXPECT_EQ(s.delay(now), d);
        now += d;
        EXPECT_TRUE(s.may_start(now, false));
    }
    s.completed(now, false);
    EXPECT_EQ(s.failures(), 0U);
    EXPECT_EQ(s.delay(now), Duration(5s));
    EXPECT_EQ(backoff_delay(UINT32_MAX), 600s);
}

TEST(SyncSchedule, ALongerRetryAfterWinsAndNoWakeUpShortensIt) {
    struct Case {
        std::chrono::seconds retry_after;
        Duration delay;
    };
    const Case cases[] = {{120s, 120s}, {3s, 10s}, {10s, 10s}, {0s, 10s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after.count());
        SyncSchedule s;
        s.started(t0);
        s.retry(t0, c.retry_after);
        EXPECT_EQ(s.delay(t0), c.delay);
    }

    SyncSchedule s;
    s.started(t0);
    s.retry(t0, 120s);
    EXPECT_FALSE(s.may_start(t0 + 40s, true));   // a wake-up inside the Retry-After
    EXPECT_EQ(s.delay(t0 + 40s), Duration(80s));  // the rest of it, longer than 10 s
    EXPECT_EQ(s.delay(t0 + 115s), Duration(10s));
    EXPECT_TRUE(s.may_start(t0 + 120s, false));

    // A later failure without Retry-After clears it.
    s.started(t0 + 120s);
    s.retry(t0 + 120s, 3600s);
    s.retry(t0 + 121s, std::nullopt);
    EXPECT_EQ(s.delay(t0 + 121s), Duration(120s));
    EXPECT_TRUE(s.may_start(t0 + 121s + 120s, false));
}

TEST(SyncSchedule, WhileBackingOffAWakeUpStartsACycleOnlyThirtySecondsAfterTheLastStart) {
    struct Case {
        std::uint32_t failures;
        Duration since_start;
        bool starts;
    };
    const Case cases[] = {
        {0, 1s, true},  // nothing failed: a wake-up starts a cycle at once
        {3, 40s, true},
        {3, 30s, true},
        {3, 20s, false},
        {1, 29s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        SyncSchedule s;
        s.started(t0);
        for (std::uint32_t i = 0; i < c.failures; ++i) s.retry(t0, std::nullopt);
        EXPECT_EQ(s.may_start(t0 + c.since_start, true), c.starts);
    }
    // Without a cycle before, a wake-up is never held back.
    SyncSchedule fresh;
    fresh.retry(t0, std::nullopt);
    EXPECT_TRUE(fresh.may_start(t0 + 1s, true));
}

TEST(SyncSchedule, OldSummariesArePolledOncePerSixHundredSeconds) {
    SyncSchedule s;
    EXPECT_TRUE(s.poll_due(t0));  // first cycle after start-up
    s.completed(t0, false);
    EXPECT_TRUE(s.poll_due(t0 + 5s));
    s.completed(t0 + 5s, true);
    EXPECT_FALSE(s.poll_due(t0 + 604s));
    EXPECT_TRUE(s.poll_due(t0 + 605s));
    // A cut-short cycle does not record its poll.
    s.retry(t0 + 605s, std::nullopt);
    EXPECT_TRUE(s.poll_due(t0 + 605s));
}

TEST(MeetingBackoffs, EachMeetingWaitsFiveTenThirtyHundredTwentyThenSixHundredSecondsUntilASuccess) {
    MeetingBackoffs b;
    EXPECT_TRUE(b.waiting(t0).empty());
    Instant now = t0;
    for (const Duration d : {Duration(5s), Duration(10s), Duration(30s), Duration(120s), Duration(600s),
                             Duration(600s)}) {
        EXPECT_EQ(b.failed("m1", now), d);
        EXPECT_EQ(b.waiting(now + d - 1ms), (std::vector<std::string>{"m1"}));
        now += d;
        EXPECT_TRUE(b.waiting(now).empty());  // its turn again
    }
    // Another meeting keeps its own count; a success ends one meeting's back-off only.
    EXPECT_EQ(b.failed("m2", now), Duration(5s));
    EXPECT_EQ(b.failed("m1", now), Duration(600s));
    EXPECT_EQ(b.waiting(now + 1s), (std::vector<std::string>{"m1", "m2"}));
    b.succeeded("m1");
    EXPECT_EQ(b.waiting(now + 1s), (std::vector<std::string>{"m2"}));
    EXPECT_EQ(b.failed("m1", now), Duration(5s));
    b.succeeded("ghost");
}

}  // namespace
}  // namespace qx::sync
