// The sync worker on the virtual clock against a fake product server: the idle period,
// the back-off after failed cycles, the server's Retry-After, wake-ups, a meeting the
// server refuses for good, and cycles that find no user or cannot read the store.

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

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

    std::shared_ptr<SyncService> service;
};

TEST_F(SyncWorkerTest, BacksOffAfterFailedCyclesAndReturnsToTheIdlePeriod) {
    two_live_meetings();
    server.route("PUT", header_of("m1"), HttpReply::json(503, "{}"));
    start();
    expect_wait(5s, 0);

    std::size_t sent = 0;
    for (const rt::Duration next : {rt::Duration(10s), rt::Duration(30s), rt::Duration(120s), rt::Duration(600s),
                                    rt::Duration(600s)}) {
        clock.advance(ioc, waiting());
        ++sent;
        // Only the first meeting is tried: the failure ends the cycle.
        expect_wait(next, sent);
        EXPECT_EQ(retries(), sent);
    }
    for (const auto& call : calls()) EXPECT_EQ(call, "PUT /api/v1/app/meetings/m1");

    server.route("PUT", header_of("m1"), HttpReply::json(200, "{}"));
    server.route("POST", segments_of("m1"), HttpReply::json(200, "{}"));
    server.route("PUT", header_of("m2"), HttpReply::json(200, "{}"));
    server.route("POST", segments_of("m2"), HttpReply::json(200, "{}"));
    clock.advance(ioc, 600s);
    expect_wait(5s, sent + 4);
    EXPECT_EQ(pending_count("m1"), 0);
    EXPECT_EQ(pending_count("m2"), 0);
}

TEST_F(SyncWorkerTest, TheServersRetryAfterHoldsTheWorkerEvenAgainstWakeUps) {
    add_meeting("m1");
    add_segments("m1", 1);
    server.route("PUT", header_of("m1"), HttpReply::json(503, "{}").header("Retry-After", "120"));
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

    // New local work makes it a candidate again; it is cleaned up without a request.
    add_segments("gone", 4);
    clock.advance(ioc, 5s);
    ASSERT_TRUE(pump_until([&] { return pending_count("gone") == 0; }));
    expect_wait(5s, 2);
    EXPECT_EQ(logs.find("sync: server refuses this meeting; no longer syncing it").size(), 1U);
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

    raw_sql("UPDATE meetings SET languages = 'not json'");
    sign_in("u1");
    for (std::size_t i = 1; i <= 2; ++i) {
        clock.advance(ioc, 5s);
        ASSERT_TRUE(pump_until([&] { return logs.find("sync: cannot read the local queue").size() == i; }));
        expect_wait(5s);  // a skipped cycle does not back off
    }
    EXPECT_TRUE(server.requests().empty());

    raw_sql(R"(UPDATE meetings SET languages = '{"mine":"zh","theirs":"en"}')");
    clock.advance(ioc, 5s);
    expect_wait(5s, 2);
    EXPECT_EQ(pending_count("m1"), 0);
}

TEST_F(SyncWorkerTest, ASignInTheServerRefusesEndsTheCycleWithoutBackingOff) {
    two_live_meetings();
    server.route("PUT", header_of("m1"), HttpReply::json(401, "{}"));
    start();
    clock.advance(ioc, 5s);
    expect_wait(5s, 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"PUT /api/v1/app/meetings/m1"}));
}

}  // namespace
}  // namespace qx::sync::testing
