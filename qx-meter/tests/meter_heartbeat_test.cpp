// The heartbeat worker on the virtual clock: the rhythm, usage changes, back-off with
// the same sequence number, final refusals that stop the meter, and the session end.

#include "meter_fixture.hpp"

namespace qx::meter::testing {
namespace {

const std::string kBeat = of_session("ms-1", "/heartbeat");
const std::string kEnd = of_session("ms-1", "/end");

class HeartbeatTest : public MeterTest {
protected:
    HeartbeatTest() { server.route("POST", sessions(), opened("ms-1", 10)); }
};

TEST_F(HeartbeatTest, BeatsEveryIntervalAndReportsUsageChangesFiveSecondsAfterTheLastBeat) {
    ASSERT_TRUE(open(UsageMode::Listening));
    ASSERT_NO_FATAL_FAILURE(expect_wait(10s));
    ASSERT_NO_FATAL_FAILURE(expect_wait(10s));
    // Two changes within a second of that beat make one heartbeat 5 s after it.
    set_desired(UsageMode::Speaking);
    clock.advance(ioc, 1s);
    set_desired(UsageMode::ListeningAndSpeaking);
    ASSERT_NO_FATAL_FAILURE(expect_wait(4s));
    // The same usage again changes nothing: the next beat keeps the rhythm.
    set_desired(UsageMode::ListeningAndSpeaking);
    ASSERT_NO_FATAL_FAILURE(expect_wait(10s));
    ASSERT_TRUE(wait_calls(5));
    EXPECT_EQ(bodies(kBeat), (std::vector<Json>{{{"seq", 1}, {"usage", "listen"}},
                                                {{"seq", 2}, {"usage", "listen"}},
                                                {{"seq", 3}, {"usage", "two_way"}},
                                                {{"seq", 4}, {"usage", "two_way"}}}));
    ASSERT_TRUE(pump_until([&] { return meter->snapshot().beats == 4; }));
    EXPECT_EQ(meter->snapshot().confirmed, UsageMode::ListeningAndSpeaking);

    // The end carries the number after the last one handed out, ends the engine's
    // notice queue and refreshes the profile.
    const std::size_t refreshed = refreshes();
    close();
    EXPECT_EQ(bodies(kEnd), (std::vector<Json>{{{"seq", 5}}}));
    EXPECT_EQ(notices->try_recv().error(), rt::TryRecvError::closed);
    ASSERT_TRUE(pump_until([&] { return refreshes() == refreshed + 1; }));
    EXPECT_FALSE(meter->snapshot().live);
}

TEST_F(HeartbeatTest, PassingFailuresBackOffAndRepeatTheSequenceNumber) {
    server.route("POST", kBeat,
                 {HttpReply::dropped(), HttpReply::text(204, ""), refusal(503, "busy").header("Retry-After", "20"),
                  refusal(409, "heartbeat_required"), HttpReply::json(200, "{}")});
    ASSERT_TRUE(open(UsageMode::Listening));
    ASSERT_NO_FATAL_FAILURE(expect_wait(10s));
    ASSERT_NO_FATAL_FAILURE(expect_wait(2s));    // after a connection lost before the reply
    ASSERT_NO_FATAL_FAILURE(expect_wait(4s));    // after a 204 without a body
    ASSERT_NO_FATAL_FAILURE(expect_wait(20s));   // the Retry-After is longer than 8 s
    ASSERT_NO_FATAL_FAILURE(expect_wait(16s));   // heartbeat_required backs off too
    ASSERT_TRUE(pump_until([&] { return meter->snapshot().beats == 1; }));
    for (const auto& b : bodies(kBeat)) EXPECT_EQ(b, (Json{{"seq", 1}, {"usage", "listen"}}));
    EXPECT_EQ(bodies(kBeat).size(), 5U);
    EXPECT_EQ(meter->snapshot().failures, 0U);
    EXPECT_EQ(logs.find("heartbeat failed; retrying").size(), 3U);
}

TEST_F(HeartbeatTest, AUsageChangeBetweenRetriesTakesANewNumber) {
    server.route("POST", kBeat, {refusal(503, "busy"), HttpReply::json(200, "{}")});
    ASSERT_TRUE(open(UsageMode::Listening));
    ASSERT_NO_FATAL_FAILURE(expect_wait(10s));
    ASSERT_TRUE(pump_until([&] { return meter->snapshot().failures == 1; }));
    set_desired(UsageMode::SubtitlesOnly);
    ASSERT_NO_FATAL_FAILURE(expect_wait(5s));
    ASSERT_TRUE(pump_until([&] { return meter->snapshot().beats == 1; }));
    EXPECT_EQ(bodies(kBeat), (std::vector<Json>{{{"seq", 1}, {"usage", "listen"}},
                                                {{"seq", 2}, {"usage", "subtitles"}}}));
}

TEST_F(HeartbeatTest, AFinalRefusalStopsTheMeterAndTellsTheEngineOnce) {
    struct Case {
        HttpReply reply;
        AppError notice;
    };
    const std::vector<Case> cases = {
        {refusal(403, "update_required"), {"app.update_required", "update_required"}},
        {refusal(426, "upgrade"), {"app.update_required", "upgrade"}},
        {refusal(404, "session_closed"), {"translation.unavailable", "session_closed"}},
        {refusal(401, "token_revoked"), {"account.signed_out", "signed out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice.message);
        server.route("POST", kBeat, c.reply);
        account->set_token(Secret("tok"));
        ASSERT_TRUE(open(UsageMode::Listening));
        const std::size_t beats_before = bodies(kBeat).size();
        const std::size_t ends_before = bodies(kEnd).size();
        ASSERT_NO_FATAL_FAILURE(expect_wait(10s));
        ASSERT_TRUE(pump_until([&] { return meter->snapshot().stopped; }));
        EXPECT_FALSE(meter->snapshot().live);
        EXPECT_EQ(received(), std::vector<AppError>{c.notice});
        // No further heartbeats: nothing waits any more but requests in flight.
        clock.advance(ioc, 120s);
        pump_for(20ms);
        EXPECT_EQ(bodies(kBeat).size(), beats_before + 1);
        // The close still ends the session on the server.
        close();
        EXPECT_EQ(bodies(kEnd).size(), ends_before + 1);
        EXPECT_TRUE(received().empty());
    }
}

TEST_F(HeartbeatTest, ACloseWithoutASessionSendsNothing) {
    close();
    pump_for(20ms);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HeartbeatTest, AnEndThatKeepsFailingIsTriedInTheBackgroundForAHundredSeconds) {
    server.route("POST", kEnd, refusal(503, "busy"));
    ASSERT_TRUE(open(UsageMode::Listening));
    ASSERT_TRUE(pump_until([&] { return refreshes() == 1; }));
    auto closing = start(closed(meter));
    ASSERT_NO_FATAL_FAILURE(expect_wait(2s));
    ASSERT_TRUE(pump_until([&] { return closing->done; }));
    for (const auto wait : {4s, 8s, 16s, 30s, 30s}) ASSERT_NO_FATAL_FAILURE(expect_wait(wait));
    ASSERT_TRUE(pump_until([&] { return !logs.find("could not end the session; the server will close it").empty(); }));
    EXPECT_EQ(bodies(kEnd).size(), 7U);
    ASSERT_TRUE(pump_until([&] { return refreshes() == 2; }));
    // Nothing of the meter waits any more.
    EXPECT_TRUE(pump_until([&] { return clock.pending_timers() == 0; }));
}

}  // namespace
}  // namespace qx::meter::testing
