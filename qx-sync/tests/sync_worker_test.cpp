// The sync worker on the virtual clock against a fake product server: the idle period,
// the back-off after cycles without a success, the server's rate limit, wake-ups, each
// meeting's own back-off, a meeting the server refuses for good, and cycles that find
// no user or cannot read the store.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/sync/sync_schedule.hpp"
#include "qx/sync/sync_worker.hpp"
#include "sync_fixture.hpp"

namespace qx::sync::testing {
namespace {

using namespace std::chrono_literals;

class SyncWorkerTest : public SyncTest {
protected:
    void start() { service = start_sync_worker(ioc.get_executor(), *account, store); }

    // The worker's wait while it is the only timer, else a negative value.
    rt::Duration waiting() const {
        rt::Instant deadline;
        if (clock.pending_timers() != 1 || !clock.next_deadline(deadline)) return rt::Duration(-1);
        return deadline - clock.now();
    }
    // Pumps until the worker waits `d` (and, with `requests`, the server has seen that many).
    void expect_wait(rt::Duration d, std::optional<std::size_t> requests = std::nullopt) {
        ASSERT_TRUE(pump_until([&] {
            return waiting() == d && (!requests || server.requests().size() == *requests);
        })) << "waiting " << std::chrono::duration_cast<std::chrono::milliseconds>(waiting()).count() << " ms";
    }
    // Two live meetings of the user with segments waiting: m1 (two) before m2 (one).
    void two_live_meetings() {
        add_meeting("m1");
        add_segments("m1", 2);
        add_meeting("m2", "u1", 1'700'000'100'000);
        add_segments("m2", 1);
    }
    std::size_t retries() const { return logs.find("sync: request failed, will retry").size(); }
    std::vector<qx::testing::CapturedLine> skipped() const {
        return logs.find("sync: a request of this meeting failed; trying it again later");
    }
    // How many requests of this method and path the server read.
    std::size_t count(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.method == method && r.path == path ? 1 : 0;
        return n;
    }
    void expect_the_newer_meeting_goes_up(const std::string& method, const std::string& path, std::uint16_t status);
    void expect_the_newer_meeting_goes_up_after(const std::string& method, const std::string& path, HttpReply reply,
                                                rt::Duration own_wait);
    // An old live meeting "old" with two segments (its header on the server or not),
    // and the newer one the server takes.
    void old_meeting_with_segments(bool header_on_server);
    // A newer live meeting "new" with two segments, and the server taking it.
    // Starts the worker: its first cycle sends `requests` and "new" is up.
    void first_cycle_takes_the_new_meeting(std::size_t requests) {
        start();
        clock.advance(ioc, 5s);
        expect_wait(5s, requests);
        EXPECT_EQ(pending_count("new"), 0);
    }
    void new_meeting_the_server_takes() {
        add_meeting("new", "u1", 1'700'000'900'000);
        add_segments("new", 2);
        server.route("PUT", header_of("new"), HttpReply::json(200, "{}"));
        server.route("POST", segments_of("new"), HttpReply::json(200, "{}"));
    }

    // A meeting "m1", all of it up, whose summary is pending; the server answers the
    // poll with 404 and takes the meeting and the summary request.
    void pending_summary_the_server_lost() {
    uploaded_meeting("m1", "pending", 1min);
    server.route("GET", summary_of("m1"), HttpReply::json(404, R"({"error":{"code":"no_meeting"}})"));
    server.route("PUT", header_of("m1"), HttpReply::json(200, "{}"));
    server.route("POST", segments_of("m1"), HttpReply::json(200, "{}"));
    server.route("POST", summary_of("m1"), HttpReply::json(200, R"({"state":"running"})"));
    }
    // Lets the worker's waits pass, one after the other, for `span` of virtual time or
    // until `done` (no Retry-After: each wait is one of the back-off table, which a
    // request's time-out in flight is not).
    template <class Done>
    void run_waits(rt::Duration span, Done done) {
        const auto backing_off = [&] {
            const rt::Duration wait = waiting();
            for (std::uint32_t i = 0; i < 5; ++i) {
                if (wait == backoff_delay(i)) return true;
            }
            return false;
        };
        const rt::Instant end = clock.now() + span;
        for (;;) {
            ASSERT_TRUE(pump_until(backing_off));
            if (clock.now() >= end || done() || HasFailure()) break;
            clock.advance(ioc, waiting());
        }
        for (const auto& line : logs.lines()) EXPECT_EQ(line.written.find("timed out"), std::string::npos);
    }

    std::shared_ptr<SyncService> service;
};

// The server is down: every meeting fails. The first cycle tries each once; later
// ones end after three failures with no success. Each meeting backs off on its own
// (5, 10, 30, 120, 600 s between its requests, a cycle or two later when a cycle that
// ended early left it for the next), and the worker keeps its idle pace, so that a
// meeting without failures would be tried at once. Once the server takes them, each
// goes up at its next turn.
TEST_F(SyncWorkerTest, WhileTheServerIsDownEachMeetingBacksOffOnItsOwn) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 4; ++i) {
        const std::string id = "m" + std::to_string(i);
        ids.push_back(id);
        add_meeting(id, "u1", 1'700'000'000'000 + i * 1000);
        add_segments(id, 1);
        server.route("PUT", header_of(id), HttpReply::json(503, "{}"));
    }
    start();
    expect_wait(5s, 0);
    const rt::Instant t0 = clock.now();
    std::map<std::string, std::vector<rt::Duration>> tried;  // when each meeting's requests went
    const auto note = [&] {
        for (const auto& id : ids) {
            while (tried[id].size() < count("PUT", header_of(id))) tried[id].push_back(clock.now() - t0);
        }
        EXPECT_EQ(waiting(), rt::Duration(5s));
        return false;
    };
    run_waits(40min, note);
    for (const auto& id : ids) {
        const auto& at = tried[id];
        ASSERT_GE(at.size(), 6U) << id;
        EXPECT_LE(at.size(), 8U) << id;
        for (std::size_t k = 1; k < at.size(); ++k) {
            const rt::Duration gap = at[k] - at[k - 1];
            EXPECT_GE(gap, rt::Duration(backoff_delay(static_cast<std::uint32_t>(k - 1)))) << id << " " << k;
            EXPECT_LE(gap, backoff_delay(static_cast<std::uint32_t>(k - 1)) + 10s) << id << " " << k;
        }
    }
    for (const auto& id : ids) {
        server.route("PUT", header_of(id), HttpReply::json(200, "{}"));
        server.route("POST", segments_of(id), HttpReply::json(200, "{}"));
    }
    const rt::Instant back = clock.now();
    run_waits(15min, [&] {
        EXPECT_EQ(waiting(), rt::Duration(5s));
        return pending_count("m1") + pending_count("m2") + pending_count("m3") + pending_count("m4") == 0;
    });
    for (const auto& id : ids) EXPECT_EQ(pending_count(id), 0) << id;
    EXPECT_LE(clock.now() - back, rt::Duration(600s + 15s));
}

// The server's rate limit (429) with a Retry-After holds the whole worker, and no
// wake-up shortens it.
TEST_F(SyncWorkerTest, TheServersRateLimitHoldsTheWorkerEvenAgainstWakeUps) {
    add_meeting("m1");
    add_segments("m1", 1);
    server.route("PUT", header_of("m1"), HttpReply::json(429, "{}").header("Retry-After", "120"));
    start();
    expect_wait(5s);
    clock.advance(ioc, 5s);
    expect_wait(120s, 1);

    clock.advance(ioc, 40s);
    service->wake();
    expect_wait(80s);
    pump_for(20ms);
    EXPECT_EQ(server.requests().size(), 1U);

    clock.advance(ioc, 80s);
    expect_wait(120s, 2);
}

// The rate limit's Retry-After in its other forms: one far ahead holds the worker for
// the longest a Retry-After may ask (an hour), not for good; a date already past or
// "0" holds it not at all, and only the back-off after the refusal remains.
struct RetryAfterCase {
    const char* retry_after;
    rt::Duration wait;
    friend void PrintTo(const RetryAfterCase& c, std::ostream* os) { *os << c.retry_after; }
};

class RateLimitRetryAfterTest : public SyncWorkerTest, public ::testing::WithParamInterface<RetryAfterCase> {};

TEST_P(RateLimitRetryAfterTest, IsBoundedAndAPastOneHoldsNothing) {
    add_meeting("m1");
    add_segments("m1", 1);
    server.route("PUT", header_of("m1"), HttpReply::json(429, "{}").header("Retry-After", GetParam().retry_after));
    start();
    clock.advance(ioc, 5s);
    expect_wait(GetParam().wait, 1);
}

INSTANTIATE_TEST_SUITE_P(SyncWorker, RateLimitRetryAfterTest,
                         ::testing::Values(RetryAfterCase{"99999999999", 3600s},
                                           RetryAfterCase{"Fri, 31 Dec 9999 23:59:59 GMT", 3600s},
                                           RetryAfterCase{"Wed, 21 Oct 2015 07:28:00 GMT", 10s},
                                           RetryAfterCase{"0", 10s}));

// A refusal that speaks for every request (the rate limit, an application the server
// no longer takes) after another meeting's request succeeded in the same cycle: the
// cycle ends there, but the worker's wait does not grow (it grows only after cycles
// without a success); only a rate limit's Retry-After holds the worker.
struct RefusalAfterSuccessCase {
    const char* name;
    HttpReply reply;
    rt::Duration wait;
    friend void PrintTo(const RefusalAfterSuccessCase& c, std::ostream* os) { *os << c.name; }
};

class RefusalAfterSuccessTest : public SyncWorkerTest, public ::testing::WithParamInterface<RefusalAfterSuccessCase> {};

TEST_P(RefusalAfterSuccessTest, LeavesTheIdlePaceUnlessTheRateLimitHoldsTheWorker) {
    two_live_meetings();
    server.route("PUT", header_of("m1"), HttpReply::json(200, "{}"));
    server.route("POST", segments_of("m1"), HttpReply::json(200, "{}"));
    server.route("PUT", header_of("m2"), GetParam().reply);
    start();
    clock.advance(ioc, 5s);
    expect_wait(GetParam().wait, 3);
    EXPECT_EQ(pending_count("m1"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SyncWorker, RefusalAfterSuccessTest,
    ::testing::Values(RefusalAfterSuccessCase{"rate_limit", HttpReply::json(429, "{}"), 5s},
                      RefusalAfterSuccessCase{"rate_limit_retry_after",
                                              HttpReply::json(429, "{}").header("Retry-After", "120"), 120s},
                      RefusalAfterSuccessCase{"upgrade_required", HttpReply::json(426, "{}"), 5s},
                      RefusalAfterSuccessCase{"update_required",
                                              HttpReply::json(403, R"({"error":{"code":"update_required"}})"), 5s}),
    [](const auto& info) { return std::string(info.param.name); });

// A sign-in refused in the middle of a cycle, after other meetings went up: the cycle
// ends there, the worker keeps its idle pace, and the meeting after the refused one
// goes first in the next cycle.
TEST_F(SyncWorkerTest, ASignInRefusedAfterSuccessesEndsOnlyTheRestOfThatCycle) {
    for (const char* id : {"m1", "m2", "m3"}) {
        add_meeting(id, "u1", 1'700'000'000'000 + (id[1] - '0') * 1000);
        add_segments(id, 1);
        server.route("PUT", header_of(id), HttpReply::json(200, "{}"));
        server.route("POST", segments_of(id), HttpReply::json(200, "{}"));
    }
    server.route("PUT", header_of("m2"), HttpReply::json(401, "{}"));
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 3);  // m1 up, m2 refused, m3 left for the next cycle
    EXPECT_EQ(pending_count("m1"), 0);
    EXPECT_EQ(pending_count("m3"), 1);
    clock.advance(ioc, 5s);
    expect_wait(5s, 6);  // m3 first, then m2 again after its own 5 s
    EXPECT_EQ(pending_count("m3"), 0);
    EXPECT_EQ(calls()[3], "PUT " + header_of("m3"));
}

TEST_F(SyncWorkerTest, AWakeUpStartsACycleAtOnceWhileNothingFails) {
    add_meeting("m1");
    server.route("PUT", header_of("m1"), HttpReply::json(200, "{}"));
    server.route("POST", segments_of("m1"), HttpReply::json(200, "{}"));
    ASSERT_TRUE(store->mark_header_synced("m1", 1).has_value());
    start();
    expect_wait(5s);
    clock.advance(ioc, 2s);
    add_segments("m1", 1);
    service->wake();
    expect_wait(5s, 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/v1/app/meetings/m1/segments"}));
}

TEST_F(SyncWorkerTest, AMeetingTheServerRefusesIsCleanedUpAndSkippedForTheRestOfTheRun) {
    add_meeting("gone");
    add_segments("gone", 3);
    end_meeting("gone");
    raw_sql("UPDATE meetings SET summary_state = 'requested' WHERE id = 'gone'");
    add_meeting("m2", "u1", 1'700'000'100'000);
    ASSERT_TRUE(store->mark_header_synced("m2", 1).has_value());
    add_segments("m2", 1);
    server.route("PUT", header_of("gone"), HttpReply::json(410, "{}"));
    server.route("POST", segments_of("m2"), HttpReply::json(200, "{}"));
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 2);  // the refused meeting, then the next one in the same cycle

    const auto refused = logs.find("sync: server refuses this meeting; no longer syncing it");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].level, log::Level::info);
    EXPECT_EQ(*refused[0].field("meeting"), "gone");
    EXPECT_EQ(*refused[0].field("stop"), "Deleted");
    EXPECT_EQ(pending_count("gone"), 0);
    EXPECT_EQ(column("gone", "header_synced_ver"), column("gone", "header_ver"));
    EXPECT_EQ(column("gone", "summary_state"), "none");
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("gone")"}));
    EXPECT_EQ(pending_count("m2"), 0);
    EXPECT_EQ(retries(), 0U);
    // What the server will not have of it, traceable to the meeting.
    const auto dropped = logs.find("sync: the server refused the meeting; its unsent lines are dropped");
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0].level, log::Level::warn);
    EXPECT_EQ(*dropped[0].field("meeting"), "gone");
    EXPECT_EQ(*dropped[0].field("request"), "PUT " + header_of("gone"));
    EXPECT_EQ(*dropped[0].field("status"), "410");
    EXPECT_EQ(*dropped[0].field("lines"), "3");

    // New local work makes it a candidate again; it is cleaned up without a request.
    add_segments("gone", 4);
    clock.advance(ioc, 5s);
    ASSERT_TRUE(pump_until([&] { return pending_count("gone") == 0; }));
    expect_wait(5s, 2);
    EXPECT_EQ(logs.find("sync: server refuses this meeting; no longer syncing it").size(), 1U);
    EXPECT_EQ(logs.find("sync: the server refused the meeting; its unsent lines are dropped").size(), 1U);
}

TEST_F(SyncWorkerTest, CyclesWithoutAUserOrWithAnUnreadableQueueSendNothing) {
    add_meeting("m1");
    add_segments("m1", 1);
    server.route("PUT", header_of("m1"), HttpReply::json(200, "{}"));
    server.route("POST", segments_of("m1"), HttpReply::json(200, "{}"));
    sign_in(std::nullopt);
    start();
    for (int i = 0; i < 3; ++i) {
        expect_wait(5s);
        clock.advance(ioc, 5s);
    }
    expect_wait(5s);
    pump_for(20ms);
    EXPECT_TRUE(server.requests().empty());

    // A query the database cannot run: the cycle is skipped and nothing else changes.
    raw_sql("ALTER TABLE meetings RENAME COLUMN summary_state TO summary_state_gone");
    sign_in("u1");
    for (std::size_t i = 1; i <= 2; ++i) {
        clock.advance(ioc, 5s);
        ASSERT_TRUE(pump_until([&] { return logs.find("sync: cannot read the local queue").size() == i; }));
        expect_wait(5s);  // a skipped cycle does not back off
    }
    EXPECT_TRUE(server.requests().empty());

    raw_sql("ALTER TABLE meetings RENAME COLUMN summary_state_gone TO summary_state");
    clock.advance(ioc, 5s);
    expect_wait(5s, 2);
    EXPECT_EQ(pending_count("m1"), 0);
}

// A meeting row that does not read (languages written by a later version, or broken)
// is left out on its own back-off and logged once; the others go up.
TEST_F(SyncWorkerTest, AMeetingRowThatDoesNotReadIsLeftOutAndTheOthersGoOn) {
    add_meeting("unknown");
    add_segments("unknown", 1);
    add_meeting("broken", "u1", 1'700'000'050'000);
    add_segments("broken", 1);
    raw_sql(R"(UPDATE meetings SET languages = '{"mine":"tlh","theirs":"en"}' WHERE id = 'unknown')");
    raw_sql("UPDATE meetings SET languages = 'not json' WHERE id = 'broken'");
    new_meeting_the_server_takes();
    first_cycle_takes_the_new_meeting(2);
    for (int i = 0; i < 30 && !HasFailure(); ++i) {
        clock.advance(ioc, 5s);
        expect_wait(5s);
    }
    EXPECT_TRUE(logs.find("sync: cannot read the local queue").empty());
    const auto lines = logs.find("sync: a meeting cannot be read; leaving it out");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(*lines[0].field("meeting"), "unknown");
    EXPECT_EQ(*lines[1].field("meeting"), "broken");
    EXPECT_EQ(server.requests().size(), 2U);

    // Once the row reads again it goes up.
    raw_sql(R"(UPDATE meetings SET languages = '{"mine":"zh","theirs":"en"}')");
    server.route("PUT", header_of("unknown"), HttpReply::json(200, "{}"));
    server.route("POST", segments_of("unknown"), HttpReply::json(200, "{}"));
    for (int i = 0; i < 130 && pending_count("unknown") > 0 && !HasFailure(); ++i) {
        clock.advance(ioc, 5s);
        expect_wait(5s);
        pump_for(1ms);
    }
    EXPECT_EQ(pending_count("unknown"), 0);
}

TEST_F(SyncWorkerTest, ASignInTheServerRefusesEndsTheCycleAndTheMeetingBacksOff) {
    two_live_meetings();
    server.route("PUT", header_of("m1"), HttpReply::json(401, "{}"));
    server.route("PUT", header_of("m2"), HttpReply::json(401, "{}"));
    start();
    clock.advance(ioc, 5s);
    // The cycle ends at the refusal; the worker keeps its idle pace (the account
    // notices a sign-in that is really gone), the meeting waits on its own back-off.
    expect_wait(5s, 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"PUT /api/v1/app/meetings/m1"}));
    const auto lines = logs.find("sync: the server refuses the sign-in; will retry");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    // Every route refuses it: the next meeting fails as well, one request a cycle.
    clock.advance(ioc, 5s);
    expect_wait(5s, 2);
    EXPECT_EQ(calls().back(), "PUT " + header_of("m2"));
    // Over ten minutes each meeting is asked once per step of its own back-off.
    run_waits(10min, [] { return false; });
    EXPECT_GE(count("PUT", header_of("m1")), 5U);
    EXPECT_LE(count("PUT", header_of("m1")), 6U);
    EXPECT_LE(count("PUT", header_of("m2")), 6U);
}

// A sign-in the server refused for minutes (the meeting long on its own back-off),
// then signed out and in again: the new sign-in is not held back by what the old one
// got, and the meeting goes up within one idle period, whether the account went
// through a cycle without a user or the token changed between two cycles.
class NewSignInTest : public SyncWorkerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NewSignInTest, ForgetsTheBackOffsOfARefusedSignIn) {
    add_meeting("m1");
    add_segments("m1", 1);
    server.route("PUT", header_of("m1"), HttpReply::json(401, "{}"));
    start();
    run_waits(5min, [] { return false; });
    const std::size_t refused = count("PUT", header_of("m1"));
    ASSERT_GE(refused, 4U);
    if (GetParam()) {
        sign_in(std::nullopt);
        clock.advance(ioc, 5s);
        expect_wait(5s, refused);
    }
    sign_in("u1");
    server.route("PUT", header_of("m1"), HttpReply::json(200, "{}"));
    server.route("POST", segments_of("m1"), HttpReply::json(200, "{}"));
    clock.advance(ioc, 5s);
    expect_wait(5s, refused + 2);
    EXPECT_EQ(pending_count("m1"), 0);
}

INSTANTIATE_TEST_SUITE_P(SyncWorker, NewSignInTest, ::testing::Bool());

// A sign-in refused on one old meeting's route only: the worker backs off, and the
// newer meeting goes first in the next cycle (were every route refused, it would fail
// too and nothing would change).
TEST_F(SyncWorkerTest, AnOldMeetingsRefusedSignInDoesNotHoldBackANewerOne) {
    old_meeting_with_segments(false);
    server.route("PUT", header_of("old"), HttpReply::json(401, "{}"));
    start();
    run_waits(5min, [&] { return pending_count("new") == 0; });
    EXPECT_EQ(pending_count("new"), 0);
    // Refused in the first cycle, and after the newer one in the second.
    EXPECT_EQ(count("PUT", header_of("old")), 2U);
}

// A refusal that speaks for the whole application (it must be updated) ends the cycle
// and backs off, instead of being tried on every meeting in turn.
TEST_F(SyncWorkerTest, AnAppWideRefusalEndsTheCycleAndBacksOff) {
    for (int i = 0; i < 3; ++i) {
        const std::string id = "m" + std::to_string(i);
        add_meeting(id, "u1", 1'700'000'000'000 + i * 1000);
        add_segments(id, 1);
        server.route("PUT", header_of(id), HttpReply::json(403, R"({"error":{"code":"update_required"}})"));
    }
    start();
    clock.advance(ioc, 5s);
    expect_wait(10s, 1);
    clock.advance(ioc, 10s);
    expect_wait(30s, 2);
    EXPECT_EQ(retries(), 2U);
    EXPECT_TRUE(skipped().empty());
}

// A failure that belongs to one old meeting ("old", set up by the caller, whose
// `method` request to `path` the server refuses with `status`): the newer meeting goes
// up in the same cycle, and the worker does not back off.
void SyncWorkerTest::expect_the_newer_meeting_goes_up(const std::string& method, const std::string& path,
                                                      std::uint16_t status) {
    server.route(method, path, HttpReply::json(status, R"({"error":{"code":"nope"}})"));
    new_meeting_the_server_takes();
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 3);
    auto sent = calls();
    std::sort(sent.begin(), sent.end());
    auto expected = std::vector<std::string>{method + " " + path, "POST " + segments_of("new"), "PUT " + header_of("new")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(pending_count("new"), 0);
    EXPECT_EQ(retries(), 0U);
    const auto lines = skipped();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(*lines[0].field("meeting"), "old");
    EXPECT_EQ(*lines[0].field("request"), method + " " + path);
    EXPECT_EQ(*lines[0].field("status"), std::to_string(status));
    EXPECT_EQ(*lines[0].field("retry_in"), "5s");
}

TEST_F(SyncWorkerTest, AnOldMeetingWhoseSummaryPollIsAnswered409DoesNotHoldBackANewerOne) {
    uploaded_meeting("old", "pending", 2h);
    expect_the_newer_meeting_goes_up("GET", summary_of("old"), 409);
}

TEST_F(SyncWorkerTest, AnOldMeetingWhoseHeaderIsAnswered403DoesNotHoldBackANewerOne) {
    add_meeting("old");
    add_segments("old", 1);
    expect_the_newer_meeting_goes_up("PUT", header_of("old"), 403);
}

TEST_F(SyncWorkerTest, AnOldMeetingWhoseSegmentsAreAnswered409DoesNotHoldBackANewerOne) {
    add_meeting("old");
    ASSERT_TRUE(store->mark_header_synced("old", 1).has_value());
    add_segments("old", 1);
    expect_the_newer_meeting_goes_up("POST", segments_of("old"), 409);
}

// A stored segment that does not read stays so: its meeting waits out a back-off of its
// own instead of being read (and logged) every cycle, and the others go on.
TEST_F(SyncWorkerTest, AMeetingWithAnUnreadableSegmentBacksOffOnItsOwn) {
    add_meeting("bad");
    ASSERT_TRUE(store->mark_header_synced("bad", 1).has_value());
    add_segments("bad", 1);
    raw_sql("UPDATE segments SET data = 'not json' WHERE meeting_id = 'bad'");
    new_meeting_the_server_takes();
    first_cycle_takes_the_new_meeting(2);
    const auto lines = skipped();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(*lines[0].field("meeting"), "bad");
    EXPECT_EQ(*lines[0].field("request"), "read pending segments");
    EXPECT_EQ(*lines[0].field("status"), "none");
    for (int i = 0; i < 3; ++i) {  // 10, 15, 20 s: read again at 10 and 20 only
        clock.advance(ioc, 5s);
        expect_wait(5s);
    }
    EXPECT_EQ(logs.find("sync: cannot read segments").size(), 3U);
    EXPECT_EQ(skipped().size(), 3U);
    EXPECT_EQ(*skipped().back().field("retry_in"), "30s");
}

// The refused meeting is tried again after 5 s, 10 s, 30 s, 120 s, then every 600 s,
// each failure logged once; the worker's own wait stays at its idle 5 s. A success
// ends the meeting's back-off.
TEST_F(SyncWorkerTest, AMeetingBacksOffOnItsOwnAndASuccessEndsItsBackOff) {
    add_meeting("m1");
    ASSERT_TRUE(store->mark_header_synced("m1", 1).has_value());
    add_segments("m1", 1);
    server.route("POST", segments_of("m1"), HttpReply::json(409, "{}"));
    start();
    expect_wait(5s, 0);
    std::vector<int> tried_at;  // seconds after the start
    const auto cycles_until = [&](int from, int to) {
        for (int t = from; t <= to && !HasFailure(); t += 5) {
            clock.advance(ioc, 5s);
            expect_wait(5s);
            pump_for(1ms);
            if (server.requests().size() > tried_at.size()) tried_at.push_back(t);
            ASSERT_EQ(server.requests().size(), tried_at.size()) << "at " << t << " s";
        }
    };
    cycles_until(5, 1370);
    EXPECT_EQ(tried_at, (std::vector<int>{5, 10, 20, 50, 170, 770, 1370}));
    EXPECT_EQ(skipped().size(), tried_at.size());
    EXPECT_EQ(retries(), 0U);

    // A success at the next turn; the failure after it waits 5 s again.
    server.route("POST", segments_of("m1"), HttpReply::json(200, "{}"));
    cycles_until(1375, 1970);
    EXPECT_EQ(tried_at.back(), 1970);
    EXPECT_EQ(pending_count("m1"), 0);
    add_segments("m1", 1);
    server.route("POST", segments_of("m1"), HttpReply::json(409, "{}"));
    cycles_until(1975, 1975);
    EXPECT_EQ(tried_at.back(), 1975);
    EXPECT_EQ(*skipped().back().field("retry_in"), "5s");
}

// Twenty older meetings whose summaries the server is still writing fill the list of
// a cycle: a new meeting's upload comes first all the same, and the summaries beyond
// the list get their turn in the next cycle.
TEST_F(SyncWorkerTest, MeetingsWithOnlySummaryWorkNeitherStarveAnUploadNorEachOther) {
    for (int i = 0; i < 21; ++i) {
        const std::string id = "s" + std::to_string(100 + i);
        uploaded_meeting(id, "pending", 1min, 1'700'000'000'000 + i * 1000);
        server.route("GET", summary_of(id), HttpReply::json(200, R"({"state":"running"})"));
    }
    new_meeting_the_server_takes();
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 2 + 19);
    EXPECT_EQ(pending_count("new"), 0);
    EXPECT_EQ(calls()[0], "PUT " + header_of("new"));
    EXPECT_EQ(calls()[1], "POST " + segments_of("new"));

    clock.advance(ioc, 5s);
    expect_wait(5s, 2 + 19 + 20);
    for (int i = 0; i < 21; ++i) {
        const std::string id = "s" + std::to_string(100 + i);
        EXPECT_GE(count("GET", summary_of(id)), 1U) << id;
    }
}

// The "uploaded" mark of a batch cannot be written (a full disk): the batch is sent
// once, and the meeting backs off (5 s, then 10 s) instead of sending it again in every
// cycle. The server took it, so the worker itself stays idle.
TEST_F(SyncWorkerTest, ABatchWhoseMarkCannotBeWrittenIsSentOnceThenTheMeetingBacksOff) {
    add_meeting("m1");
    ASSERT_TRUE(store->mark_header_synced("m1", 1).has_value());
    add_segments("m1", 3);
    server.route("POST", segments_of("m1"), HttpReply::json(200, "{}"));
    raw_sql("CREATE TRIGGER no_mark BEFORE UPDATE OF synced_ver ON segments BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 1);
    pump_for(20ms);
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST " + segments_of("m1")}));
    EXPECT_EQ(pending_count("m1"), 3);
    EXPECT_EQ(logs.find("sync: cannot update the local queue").size(), 1U);
    clock.advance(ioc, 5s);  // 10 s: its turn again
    expect_wait(5s, 2);
    clock.advance(ioc, 5s);  // 15 s: waiting 10 s
    expect_wait(5s);
    pump_for(20ms);
    EXPECT_EQ(server.requests().size(), 2U);

    raw_sql("DROP TRIGGER no_mark");
    clock.advance(ioc, 5s);  // 20 s
    expect_wait(5s, 3);
    EXPECT_EQ(pending_count("m1"), 0);
}

// The server answers the summary request with "ready" but without the notes: the
// request counts as sent (pending, polled on its turn) and is never sent again.
TEST_F(SyncWorkerTest, ASummaryRequestAnsweredWithoutUsableNotesIsSentOnce) {
    uploaded_meeting("m1", "requested", 2h);
    server.route("POST", summary_of("m1"), HttpReply::json(200, R"({"state":"ready"})"));
    server.route("GET", summary_of("m1"), HttpReply::json(200, R"({"state":"running"})"));
    start();
    for (int i = 0; i < 12 && !HasFailure(); ++i) {
        clock.advance(ioc, 5s);
        expect_wait(5s);
        pump_for(1ms);
    }
    EXPECT_EQ(count("POST", summary_of("m1")), 1U);
    EXPECT_EQ(count("GET", summary_of("m1")), 1U);  // the poll turn, once in 600 s
    EXPECT_EQ(column("m1", "summary_state"), "pending");
    EXPECT_FALSE(updates().empty());
}

// The server lost an ended meeting whose end it had: the segment batch answered 404
// re-sends the header without its end, and the end follows after the segments.
TEST_F(SyncWorkerTest, AnEndedMeetingTheServerLostGetsItsEndAgain) {
    uploaded_meeting("m1", "none");
    raw_sql("UPDATE segments SET ver = 2 WHERE meeting_id = 'm1' AND seq = 0");  // polished after the end
    server.route("POST", segments_of("m1"), {HttpReply::json(404, "{}"), HttpReply::json(200, "{}")});
    server.route("PUT", header_of("m1"), HttpReply::json(200, "{}"));
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s);
    for (int i = 0; i < 2; ++i) {
        clock.advance(ioc, 5s);
        expect_wait(5s);
    }
    pump_for(20ms);
    const auto all = calls();
    ASSERT_GE(all.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3),
              (std::vector<std::string>{"POST " + segments_of("m1"), "PUT " + header_of("m1"), "POST " + segments_of("m1")}));
    EXPECT_EQ(body(1)["endedAt"], nullptr);
    // The server's copy ends: the last header it got carries the end.
    EXPECT_EQ(calls().back(), "PUT " + header_of("m1"));
    EXPECT_NE(body(server.requests().size() - 1)["endedAt"], nullptr);
    EXPECT_EQ(body(server.requests().size() - 1)["durationMs"], 60000);
    EXPECT_EQ(pending_count("m1"), 0);
    EXPECT_EQ(column("m1", "header_synced_ver"), column("m1", "header_ver"));
}

// A failure that may pass, on the old meeting's request: it ends only the old
// meeting's pass. The newer meeting goes up in the same cycle, the worker stays idle,
// and the old meeting is tried again after its own wait (`own_wait`: its back-off, or
// the server's Retry-After to its request).
void SyncWorkerTest::expect_the_newer_meeting_goes_up_after(const std::string& method, const std::string& path,
                                                            HttpReply reply, rt::Duration own_wait) {
    server.route(method, path, std::move(reply));
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 3);
    EXPECT_EQ(retries(), 1U);
    EXPECT_EQ(pending_count("new"), 0);
    EXPECT_EQ(count(method, path), 1U);
    // Cycles that send nothing keep the idle period; so does the old meeting's second
    // failure, alone in its cycle: it is on a back-off of its own already.
    rt::Duration since = 0s;
    while (count(method, path) == 1 && since < own_wait + 10s && !HasFailure()) {
        clock.advance(ioc, 5s);
        since += 5s;
        expect_wait(5s);
        pump_for(1ms);
    }
    EXPECT_EQ(since, own_wait);
    EXPECT_EQ(count(method, path), 2U);
    expect_wait(5s);
    pump_for(1ms);
    EXPECT_EQ(waiting(), rt::Duration(5s));
}

void SyncWorkerTest::old_meeting_with_segments(bool header_on_server) {
    add_meeting("old");
    if (header_on_server) {
        ASSERT_TRUE(store->mark_header_synced("old", 1).has_value());
    }
    add_segments("old", 2);
    server.route("PUT", header_of("old"), HttpReply::json(200, "{}"));
    new_meeting_the_server_takes();
}

TEST_F(SyncWorkerTest, AnOldMeetingsHeaderAnswered500DoesNotHoldBackANewerOne) {
    old_meeting_with_segments(false);
    expect_the_newer_meeting_goes_up_after("PUT", header_of("old"), HttpReply::json(500, "{}"), 5s);
}

TEST_F(SyncWorkerTest, AnOldMeetingsHeaderAnswered503WithRetryAfterDoesNotHoldBackANewerOne) {
    old_meeting_with_segments(false);
    expect_the_newer_meeting_goes_up_after("PUT", header_of("old"),
                                           HttpReply::json(503, "{}").header("Retry-After", "60"), 60s);
}

TEST_F(SyncWorkerTest, AnOldMeetingsDroppedConnectionDoesNotHoldBackANewerOne) {
    old_meeting_with_segments(false);
    expect_the_newer_meeting_goes_up_after("PUT", header_of("old"), HttpReply::dropped(), 5s);
}

TEST_F(SyncWorkerTest, AnOldMeetingsSegmentsReplyDroppedInItsBodyDoesNotHoldBackANewerOne) {
    old_meeting_with_segments(true);
    expect_the_newer_meeting_goes_up_after("POST", segments_of("old"),
                                           HttpReply::json(200, R"({"accepted":2})").drop_in_body(5), 5s);
    // The server may have taken the batch; it is sent again all the same.
    EXPECT_EQ(pending_count("old"), 2);
}

TEST_F(SyncWorkerTest, AnOldMeetingsSegmentsAnswered500DoNotHoldBackANewerOne) {
    old_meeting_with_segments(true);
    expect_the_newer_meeting_goes_up_after("POST", segments_of("old"), HttpReply::json(500, "{}"), 5s);
}

TEST_F(SyncWorkerTest, AnOldMeetingsSegmentsAnswered408DoNotHoldBackANewerOne) {
    old_meeting_with_segments(true);
    expect_the_newer_meeting_goes_up_after("POST", segments_of("old"), HttpReply::json(408, "{}"), 5s);
}

TEST_F(SyncWorkerTest, AnOldMeetingsSummaryPollAnswered500DoesNotHoldBackANewerSummary) {
    uploaded_meeting("old", "pending", 1min);
    uploaded_meeting("newer", "pending", 1min, 1'700'000'900'000);
    server.route("GET", summary_of("newer"),
                 HttpReply::json(200, R"({"state":"ready","summary":{"title":"Notes","overview":["one"]}})"));
    server.route("GET", summary_of("old"), HttpReply::json(500, "{}"));
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 2);  // both in the first cycle
    EXPECT_EQ(column("newer", "summary_state"), "ready");
}

// Two old meetings whose headers the server fails, each in its turn: neither of them
// nor both together keep a newer meeting waiting.
TEST_F(SyncWorkerTest, TwoOldMeetingsThatBothFailDoNotHoldBackANewerOne) {
    old_meeting_with_segments(false);
    add_meeting("old2", "u1", 1'700'000'500'000);
    add_segments("old2", 2);
    server.route("PUT", header_of("old"), HttpReply::json(500, "{}"));
    server.route("PUT", header_of("old2"), HttpReply::json(500, "{}"));
    start();
    run_waits(1h, [&] { return pending_count("new") == 0; });
    EXPECT_EQ(pending_count("new"), 0);
    EXPECT_GE(count("PUT", header_of("old2")), 1U);
}

// One old meeting fails for ever, alone with work: it waits on its own back-off and
// the worker keeps its idle pace, so a meeting that starts half an hour later goes up
// within one idle period.
TEST_F(SyncWorkerTest, AMeetingThatKeepsFailingDoesNotHoldBackOneThatStartsLater) {
    add_meeting("old");
    add_segments("old", 2);
    server.route("PUT", header_of("old"), HttpReply::json(500, "{}"));
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 1);
    run_waits(30min, [] { return false; });
    // Tried at 5, 10, 20, 50, 170, 770 and 1370 s: its own back-off.
    EXPECT_EQ(count("PUT", header_of("old")), 7U);
    EXPECT_EQ(waiting(), rt::Duration(5s));
    new_meeting_the_server_takes();
    clock.advance(ioc, 5s);
    expect_wait(5s);
    EXPECT_EQ(pending_count("new"), 0);
}

// A live meeting ends while its batches fail, and the user asks for its summary. Once
// the server takes the meeting again, its lines, its end (the ending header answered
// 204) and then the request go up in its own turns; a newer meeting never waited.
TEST_F(SyncWorkerTest, AMeetingThatEndsWhileFailingGetsItsEndAndSummaryRequestUpAfterwards) {
    add_meeting("m1");
    ASSERT_TRUE(store->mark_header_synced("m1", 1).has_value());
    add_segments("m1", 2);
    server.route("POST", segments_of("m1"), HttpReply::json(503, "{}"));
    new_meeting_the_server_takes();
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 3);
    EXPECT_EQ(pending_count("new"), 0);
    end_meeting("m1");
    raw_sql("UPDATE meetings SET summary_state = 'requested' WHERE id = 'm1'");
    run_waits(1min, [] { return false; });
    EXPECT_EQ(pending_count("m1"), 2);
    EXPECT_EQ(count("PUT", header_of("m1")), 0U);

    server.route("POST", segments_of("m1"), HttpReply::json(200, "{}"));
    server.route("PUT", header_of("m1"), HttpReply::text(204, ""));
    server.route("POST", summary_of("m1"), HttpReply::json(200, R"({"state":"running"})"));
    run_waits(10min, [&] { return column("m1", "summary_state") == "pending"; });
    EXPECT_EQ(pending_count("m1"), 0);
    EXPECT_EQ(column("m1", "header_synced_ver"), column("m1", "header_ver"));
    EXPECT_EQ(column("m1", "summary_state"), "pending");
    EXPECT_EQ(count("PUT", header_of("m1")), 1U);
    EXPECT_EQ(count("POST", summary_of("m1")), 1U);
    for (const auto& r : server.requests()) {
        if (r.method != "PUT" || r.path != header_of("m1")) continue;
        const auto body = json::parse(r.body);
        ASSERT_TRUE(body.has_value());
        EXPECT_TRUE(body->at("endedAt").is_string()) << r.body;
    }
}

// A meeting's back-off ends only after one of its requests succeeded: passes that send
// nothing (a summary poll not yet due) leave it, so the next failure waits longer.
TEST_F(SyncWorkerTest, APassThatSendsNothingDoesNotEndAMeetingsBackOff) {
    uploaded_meeting("m1", "pending", 2h);
    server.route("GET", summary_of("m1"), HttpReply::json(409, "{}"));
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 1);
    ASSERT_EQ(skipped().size(), 1U);
    EXPECT_EQ(*skipped()[0].field("retry_in"), "5s");
    // The poll's next turn, 600 s later; the passes in between send nothing.
    for (int i = 0; i < 120 && server.requests().size() < 2 && !HasFailure(); ++i) {
        clock.advance(ioc, 5s);
        expect_wait(5s);
        pump_for(1ms);
    }
    ASSERT_EQ(server.requests().size(), 2U);
    ASSERT_EQ(skipped().size(), 2U);
    EXPECT_EQ(*skipped()[1].field("retry_in"), "10s");
}

// A pass that gets a batch up and then fails on the next one (a proxy that drops every
// other request, a batch the server refuses): the success ends the meeting's failures
// in a row, so each failure is a first one and the meeting goes on 5 s later, instead
// of waiting 10, 30 and 120 s while its batches do go up.
class PartlyUpTest : public SyncWorkerTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(PartlyUpTest, APassThatGetsSomeOfItsWorkUpStartsItsBackOffAfresh) {
    add_meeting("m1");
    ASSERT_TRUE(store->mark_header_synced("m1", 1).has_value());
    add_segments("m1", 5 * static_cast<int>(kBatchRows));  // five batches
    auto posts = std::make_shared<std::atomic<int>>(0);
    server.route("POST", segments_of("m1"), [posts, status = GetParam()](const qx::testing::HttpRecordedRequest&) {
        return (*posts)++ % 2 == 0 ? HttpReply::json(200, "{}") : HttpReply::json(status, "{}");
    });
    start();
    const rt::Instant t0 = clock.now();
    run_waits(10min, [&] { return pending_count("m1") == 0; });
    EXPECT_EQ(pending_count("m1"), 0);
    // Passes at 5, 10, 15, 20 and 25 s, each getting one batch up.
    EXPECT_EQ(clock.now() - t0, rt::Duration(25s));
    EXPECT_EQ(posts->load(), 9);
}

INSTANTIATE_TEST_SUITE_P(SyncWorker, PartlyUpTest, ::testing::Values(500, 409));

// The server answers a summary poll with 404: it lost the meeting. The meeting goes up
// again and the summary is asked for once more, as after a 404 to the request.
TEST_F(SyncWorkerTest, ASummaryPollAnswered404UploadsTheMeetingAgainAndAsksOnceMore) {
    pending_summary_the_server_lost();
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 1);
    EXPECT_EQ(logs.find("sync: the server lost the meeting; uploading it again").size(), 1U);
    EXPECT_EQ(column("m1", "summary_state"), "requested");
    for (int i = 0; i < 4 && count("POST", summary_of("m1")) == 0 && !HasFailure(); ++i) {
        clock.advance(ioc, 5s);
        expect_wait(5s);
        pump_for(1ms);
    }
    EXPECT_EQ(pending_count("m1"), 0);
    EXPECT_EQ(column("m1", "header_synced_ver"), column("m1", "header_ver"));
    EXPECT_EQ(count("POST", summary_of("m1")), 1U);
    EXPECT_EQ(column("m1", "summary_state"), "pending");
    EXPECT_EQ(count("GET", summary_of("m1")), 1U);
}

// The server takes the summary request but keeps answering its poll with 404: the
// meeting goes up again once in the run, not after every request that follows.
TEST_F(SyncWorkerTest, ASummaryPollThatKeepsBeingAnswered404UploadsTheMeetingAgainOnce) {
    pending_summary_the_server_lost();
    start();
    run_waits(15min, [] { return false; });
    EXPECT_EQ(logs.find("sync: the server lost the meeting; uploading it again").size(), 1U);
    EXPECT_EQ(count("POST", summary_of("m1")), 1U);
    EXPECT_EQ(column("m1", "summary_state"), "pending");
}

// A live meeting whose batches the server refuses: one warning for the meeting in this
// run, the lines counted on.
TEST_F(SyncWorkerTest, RefusedSegmentsAreWarnedOncePerMeetingWithARunningCount) {
    add_meeting("m1");
    ASSERT_TRUE(store->mark_header_synced("m1", 1).has_value());
    add_segments("m1", 2);
    server.route("POST", segments_of("m1"), HttpReply::json(400, R"({"error":{"code":"invalid"}})"));
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 1);
    for (int i = 0; i < 3; ++i) {
        add_segments("m1", 3);
        clock.advance(ioc, 5s);
        expect_wait(5s, 2 + i);
    }
    EXPECT_EQ(pending_count("m1"), 0);
    const auto warnings = logs.find("sync: segments rejected");
    ASSERT_EQ(warnings.size(), 4U);
    EXPECT_EQ(warnings[0].level, log::Level::warn);
    EXPECT_EQ(*warnings[0].field("count"), "2");
    for (std::size_t i = 1; i < warnings.size(); ++i) EXPECT_EQ(warnings[i].level, log::Level::debug);
    EXPECT_EQ(*warnings.back().field("count"), "3");
    EXPECT_EQ(*warnings.back().field("total"), "11");
}

// A meeting the server refused keeps a line that does not read: the clean-up cannot
// read it, and says so once.
TEST_F(SyncWorkerTest, ARefusedMeetingsUnreadableLineIsWarnedOnce) {
    add_meeting("gone");
    add_segments("gone", 2);
    raw_sql("UPDATE segments SET data = 'not json' WHERE meeting_id = 'gone' AND seq = 0");
    server.route("PUT", header_of("gone"), HttpReply::json(410, "{}"));
    start();
    for (int i = 0; i < 5 && !HasFailure(); ++i) {
        clock.advance(ioc, 5s);
        expect_wait(5s, 1);
    }
    EXPECT_EQ(logs.find("sync: cannot read segments").size(), 1U);
}

}  // namespace
}  // namespace qx::sync::testing
