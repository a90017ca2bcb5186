// The worker's schedule as pure rules of the monotonic time: the idle period and the
// back-off table, the server's Retry-After, the 30 s guard on wake-ups while backing
// off, and the 600 s turn for polling old summaries.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/sync/sync_schedule.hpp"

namespace qx::sync {
namespace {

using namespace std::chrono_literals;
using rt::Duration;
using rt::Instant;

const Instant t0 = Instant{} + 1000s;

// A cycle whose requests all failed, and one with a success.
const CycleEnd kFailed{.failed = true};
const CycleEnd kSucceeded{.succeeded = true};

TEST(SyncSchedule, BacksOffTenThirtyHundredTwentySixHundredAfterCyclesWithoutASuccess) {
    SyncSchedule s;
    Instant now = t0;
    EXPECT_EQ(s.delay(now), Duration(5s));
    const std::vector<Duration> expected = {10s, 30s, 120s, 600s, 600s, 600s};
    for (const Duration d : expected) {
        s.started(now);
        s.ended(now, kFailed);
        EXPECT_EQ(s.delay(now), d);
        now += d;
        EXPECT_TRUE(s.may_start(now, false));
    }
    // A cycle that sent nothing leaves the wait as it was.
    s.ended(now, CycleEnd{});
    EXPECT_EQ(s.delay(now), Duration(600s));
    EXPECT_EQ(backoff_delay(UINT32_MAX), 600s);
}

TEST(SyncSchedule, AnySuccessReturnsTheWaitToTheIdlePeriod) {
    struct Case {
        const char* what;
        CycleEnd end;
    };
    const Case cases[] = {
        {"a success and nothing else", kSucceeded},
        {"a success besides failures", {.succeeded = true, .failed = true}},
        {"a success in a cycle cut short", {.succeeded = true, .failed = true, .complete = false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncSchedule s;
        for (int i = 0; i < 4; ++i) s.ended(t0, kFailed);
        ASSERT_EQ(s.delay(t0), Duration(600s));
        s.ended(t0, c.end);
        EXPECT_EQ(s.failures(), 0U);
        EXPECT_EQ(s.delay(t0), Duration(5s));
    }
}

TEST(SyncSchedule, ALongerHoldWinsAndNoWakeUpShortensIt) {
    struct Case {
        std::chrono::seconds hold;
        CycleEnd end;
        Duration delay;
    };
    const Case cases[] = {
        {120s, kFailed, 120s}, {3s, kFailed, 10s}, {10s, kFailed, 10s}, {0s, kFailed, 10s},
        // The rate limit holds the worker even after a success in the same cycle.
        {60s, kSucceeded, 60s}, {3s, kSucceeded, 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hold.count());
        SyncSchedule s;
        s.started(t0);
        CycleEnd end = c.end;
        end.hold = c.hold;
        s.ended(t0, end);
        EXPECT_EQ(s.delay(t0), c.delay);
    }

    SyncSchedule s;
    s.started(t0);
    s.ended(t0, {.failed = true, .complete = false, .hold = 120s});
    EXPECT_FALSE(s.may_start(t0 + 40s, true));   // a wake-up inside the hold
    EXPECT_EQ(s.delay(t0 + 40s), Duration(80s));  // the rest of it, longer than 10 s
    EXPECT_EQ(s.delay(t0 + 115s), Duration(10s));
    EXPECT_TRUE(s.may_start(t0 + 120s, false));

    // A later cycle without a hold clears it.
    s.started(t0 + 120s);
    s.ended(t0 + 120s, {.failed = true, .hold = 3600s});
    s.ended(t0 + 121s, kFailed);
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
        for (std::uint32_t i = 0; i < c.failures; ++i) s.ended(t0, kFailed);
        EXPECT_EQ(s.may_start(t0 + c.since_start, true), c.starts);
    }
    // Without a cycle before, a wake-up is never held back.
    SyncSchedule fresh;
    fresh.ended(t0, kFailed);
    EXPECT_TRUE(fresh.may_start(t0 + 1s, true));
}

TEST(SyncSchedule, OldSummariesArePolledOncePerSixHundredSeconds) {
    SyncSchedule s;
    EXPECT_TRUE(s.poll_due(t0));  // first cycle after start-up
    s.ended(t0, kSucceeded);
    EXPECT_TRUE(s.poll_due(t0 + 5s));
    s.ended(t0 + 5s, {.succeeded = true, .did_poll = true});
    EXPECT_FALSE(s.poll_due(t0 + 604s));
    EXPECT_TRUE(s.poll_due(t0 + 605s));
    // A cut-short cycle does not record its poll.
    s.ended(t0 + 605s, {.succeeded = true, .complete = false, .did_poll = true});
    EXPECT_TRUE(s.poll_due(t0 + 605s));
}

TEST(MeetingSchedules, EachMeetingWaitsFiveTenThirtyHundredTwentyThenSixHundredSecondsUntilASuccess) {
    MeetingSchedules m;
    EXPECT_TRUE(m.waiting(t0).empty());
    Instant now = t0;
    for (const Duration d : {Duration(5s), Duration(10s), Duration(30s), Duration(120s), Duration(600s),
                             Duration(600s)}) {
        EXPECT_EQ(m.failed("m1", now), d);
        EXPECT_EQ(m.waiting(now + d - 1ms), (std::vector<std::string>{"m1"}));
        EXPECT_TRUE(m.due_failed(now + d - 1ms).empty());
        now += d;
        EXPECT_TRUE(m.waiting(now).empty());  // its turn again
        EXPECT_EQ(m.due_failed(now), (std::vector<std::string>{"m1"}));
        EXPECT_TRUE(m.has_failed("m1"));
    }
    // Another meeting keeps its own count; a success ends one meeting's back-off only.
    EXPECT_EQ(m.failed("m2", now), Duration(5s));
    EXPECT_EQ(m.failed("m1", now), Duration(600s));
    EXPECT_EQ(m.waiting(now + 1s), (std::vector<std::string>{"m1", "m2"}));
    m.succeeded("m1");
    EXPECT_FALSE(m.has_failed("m1"));
    EXPECT_EQ(m.waiting(now + 1s), (std::vector<std::string>{"m2"}));
    EXPECT_EQ(m.failed("m1", now), Duration(5s));
    m.succeeded("ghost");
}

TEST(MeetingSchedules, AServersRetryAfterLongerThanTheBackOffHoldsTheMeeting) {
    MeetingSchedules m;
    EXPECT_EQ(m.failed("m1", t0, 120s), Duration(120s));
    EXPECT_EQ(m.failed("m2", t0, 3s), Duration(5s));
    EXPECT_EQ(m.waiting(t0 + 119s), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(m.due_failed(t0 + 120s), (std::vector<std::string>{"m1", "m2"}));
    // The next failure without one: its own back-off again.
    EXPECT_EQ(m.failed("m1", t0 + 120s), Duration(10s));
}

TEST(MeetingSchedules, TheFailedMeetingsWhoseTurnHasComeGoTheOneThatFailedLongestAgoFirst) {
    MeetingSchedules m;
    (void)m.failed("c", t0);
    (void)m.failed("a", t0);  // the same instant, later
    (void)m.failed("b", t0 + 1s);
    EXPECT_EQ(m.due_failed(t0 + 10s), (std::vector<std::string>{"c", "a", "b"}));
    // c fails again: now it failed most recently.
    (void)m.failed("c", t0 + 10s);
    EXPECT_EQ(m.due_failed(t0 + 30s), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m.due_failed(t0 + 11s), (std::vector<std::string>{"a", "b"}));
}

// Failures in cycles without a success (the server may be down) space a meeting's
// attempts by the same table, counted on from its own failures, but the first success
// of any meeting forgets them: a meeting without failures of its own is due at once,
// one with failures of its own goes back to where they left it.
TEST(MeetingSchedules, FailuresWhileNothingSucceedsAreForgottenAtTheFirstSuccess) {
    MeetingSchedules m;
    Instant now = t0;
    for (const Duration d : {Duration(5s), Duration(10s), Duration(30s), Duration(120s), Duration(600s)}) {
        EXPECT_EQ(m.failed("live", now, std::nullopt, false), d);
        now += d;
    }
    EXPECT_EQ(m.failed("own", t0), Duration(5s));
    EXPECT_EQ(m.failed("own", t0 + 5s), Duration(10s));
    EXPECT_EQ(m.failed("own", now, std::nullopt, false), Duration(30s));  // its third in a row
    EXPECT_EQ(m.failed("live", now, std::nullopt, false), Duration(600s));
    EXPECT_EQ(m.waiting(now + 1s), (std::vector<std::string>{"live", "own"}));

    m.server_answered(now + 1s, true);
    EXPECT_FALSE(m.has_failed("live"));
    EXPECT_TRUE(m.waiting(now + 1s).empty());
    EXPECT_EQ(m.due_failed(now + 1s), (std::vector<std::string>{"own"}));
    // Its own count goes on where it was.
    EXPECT_EQ(m.failed("own", now + 1s), Duration(30s));
    EXPECT_EQ(m.size(), 1U);
}

// The server's Retry-After to a meeting's request holds it to its end even when the
// failure came in a cycle that looked like an outage and a success forgot the rest:
// with no failures of its own the meeting is due at the end of the Retry-After, with
// some at the later of that and its own back-off.
TEST(MeetingSchedules, ARetryAfterOutlastsTheFirstSuccessThatForgetsAnOutage) {
    MeetingSchedules m;
    (void)m.failed("held", t0, std::chrono::seconds(300), false);
    (void)m.failed("plain", t0, std::nullopt, false);
    (void)m.failed("own", t0);                                    // 5 s, its own
    (void)m.failed("own", t0 + 5s);                               // 10 s, its own
    (void)m.failed("own", t0 + 15s, std::chrono::seconds(60), false);  // held to t0 + 75 s
    m.server_answered(t0 + 20s, true);
    EXPECT_FALSE(m.has_failed("plain"));
    EXPECT_TRUE(m.has_failed("held"));
    EXPECT_EQ(m.waiting(t0 + 20s), (std::vector<std::string>{"held", "own"}));
    EXPECT_EQ(m.due_failed(t0 + 74s), std::vector<std::string>{});
    EXPECT_EQ(m.due_failed(t0 + 75s), (std::vector<std::string>{"own"}));
    EXPECT_EQ(m.due_failed(t0 + 299s), (std::vector<std::string>{"own"}));
    EXPECT_EQ(m.due_failed(t0 + 300s), (std::vector<std::string>{"held", "own"}));
}

// When the server did not look down, failures in cycles without a success were the
// meetings' own: a success of another meeting leaves their back-off as it was, and the
// next failure takes the next step of the table.
TEST(MeetingSchedules, FailuresWhileNothingSucceedsBecomeTheMeetingsOwnWhenTheServerWasUp) {
    MeetingSchedules m;
    Instant now = t0;
    for (const Duration d : {Duration(5s), Duration(10s), Duration(30s)}) {
        EXPECT_EQ(m.failed("old", now, std::nullopt, false), d);
        now += d;
    }
    m.server_answered(now - 1s, false);
    EXPECT_EQ(m.waiting(now - 1s), (std::vector<std::string>{"old"}));
    EXPECT_EQ(m.due_failed(now), (std::vector<std::string>{"old"}));
    EXPECT_EQ(m.failed("old", now), Duration(120s));
    // A later outage's failures are forgotten again down to these own ones.
    EXPECT_EQ(m.failed("old", now + 120s, std::nullopt, false), Duration(600s));
    m.server_answered(now + 121s, true);
    EXPECT_EQ(m.due_failed(now + 121s), (std::vector<std::string>{"old"}));
    EXPECT_EQ(m.failed("old", now + 121s), Duration(600s));  // its fifth own failure
}

// Failed meetings asked for at their turn and not listed have no work left and are
// forgotten; of a full list (cut at its row limit) only those before the last failed
// one listed are known to be missing.
struct ForgetCase {
    const char* name;
    std::vector<std::string> listed;
    bool full;
    std::vector<std::string> kept;
};

class ForgetMissingTest : public ::testing::TestWithParam<ForgetCase> {};

TEST_P(ForgetMissingTest, ForgetsOnlyTheMeetingsTheListSpeaksFor) {
    MeetingSchedules m;
    for (const char* id : {"a", "b", "c", "d"}) (void)m.failed(id, t0);
    (void)m.failed("later", t0 + 100s);  // not yet due: not asked for
    const std::vector<std::string> due = m.due_failed(t0 + 5s);
    ASSERT_EQ(due, (std::vector<std::string>{"a", "b", "c", "d"}));
    const auto& c = GetParam();
    m.forget_missing(due, std::set<std::string, std::less<>>(c.listed.begin(), c.listed.end()), c.full);
    std::vector<std::string> kept;
    for (const char* id : {"a", "b", "c", "d", "later"}) {
        if (m.has_failed(id)) kept.push_back(id);
    }
    EXPECT_EQ(kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    MeetingSchedules, ForgetMissingTest,
    ::testing::Values(ForgetCase{"none_listed", {"x"}, false, {"later"}},
                      ForgetCase{"some_listed", {"b", "d"}, false, {"b", "d", "later"}},
                      ForgetCase{"full_list_cut_after_c", {"a", "c"}, true, {"a", "c", "d", "later"}},
                      ForgetCase{"full_list_without_failed_ones", {"x"}, true, {"a", "b", "c", "d", "later"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx::sync
