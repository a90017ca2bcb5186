// Opening a metered session against a fake product server: the body, the interval the
// reply sets, replies that do not name a usable session, refusals, and the retries of
// failures that may pass.

#include <regex>

#include "meter_fixture.hpp"

namespace qx::meter::testing {
namespace {

TEST_F(MeterTest, OpenSendsTheSessionBodyAndRefreshesTheProfile) {
    server.route("POST", sessions(), opened("ms-1"));
    ASSERT_TRUE(open(UsageMode::ListeningAndSpeaking));
    ASSERT_EQ(calls(), std::vector<std::string>{sessions()});
    const Json sent = body(0);
    EXPECT_TRUE(std::regex_match(sent.at("requestId").get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(sent, (Json{{"requestId", sent.at("requestId")}, {"meetingRef", "m-1"}, {"usage", "two_way"},
                          {"sourceLang", "de"}, {"targetLang", "en"}, {"app", "zoom"}}));
    // Written compactly with the keys in ascending byte order.
    EXPECT_EQ(server.requests().at(0).body, json::dump(sent));
    EXPECT_EQ(*server.requests().at(0).header("authorization"), "Bearer tok");
    ASSERT_TRUE(pump_until([&] { return refreshes() == 1; }));
    const MeterSnapshot now = meter->snapshot();
    EXPECT_EQ(now.session_id, "ms-1");
    EXPECT_TRUE(now.live);
    EXPECT_EQ(now.confirmed, UsageMode::ListeningAndSpeaking);
    EXPECT_EQ(now.next_heartbeat, clock.now() + 10s);
}

TEST_F(MeterTest, WithoutASignInNothingIsSent) {
    account->set_token(std::nullopt);
    const auto result = open();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (AppError{"account.signed_out", "signed out"}));
    pump_for(20ms);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(MeterTest, TheHeartbeatIntervalIsLimitedToFiveToSixtySeconds) {
    const std::vector<std::pair<std::optional<int>, rt::Duration>> cases = {
        {2, 5s}, {5, 5s}, {30, 30s}, {60, 60s}, {300, 60s}, {std::nullopt, 15s}};
    for (const auto& [sec, every] : cases) {
        SCOPED_TRACE(sec ? std::to_string(*sec) : "absent");
        server.route("POST", sessions(), opened("ms-1", sec));
        ASSERT_TRUE(open());
        EXPECT_EQ(meter->snapshot().every, every);
    }
}

TEST_F(MeterTest, AReplyThatNamesNoUsableSessionFailsAtOnce) {
    const std::vector<std::string> replies = {
        R"({})",
        R"([1])",
        R"({"session":null})",
        R"({"session":{}})",
        R"({"session":{"id":7}})",
        R"({"session":{"id":"ms-1","heartbeatSec":-1}})",
        R"({"session":{"id":"ms-1","heartbeatSec":"5"}})",
        // Ids that would change the request paths they go into.
        R"({"session":{"id":""}})",
        R"({"session":{"id":"."}})",
        R"({"session":{"id":".."}})",
        R"({"session":{"id":"a/b"}})",
        R"({"session":{"id":"../../me"}})",
        R"({"session":{"id":"ms?x=1"}})",
        R"({"session":{"id":"ms#x"}})",
        R"({"session":{"id":"%2e%2e"}})",
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply);
        qx::testing::FakeHttpServer peer;
        peer.route("POST", sessions(), HttpReply::json(200, reply));
        const auto m = meter_over(peer);
        auto [tx, rx] = rt::Mpsc<AppError>::unbounded();
        const auto result = run(m->open("m-1", "zoom", LanguagePair{}, UsageMode::Listening, std::move(tx)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "translation.unavailable");
        EXPECT_EQ(result.error().message.rfind("bad session: ", 0), 0U) << result.error().message;
        EXPECT_EQ(peer.requests().size(), 1U);
        EXPECT_FALSE(m->snapshot().session_id);
    }
}

TEST_F(MeterTest, RefusalsFailTheOpenWithTheirCode) {
    struct Case {
        HttpReply reply;
        AppError error;
        std::size_t refreshes;
    };
    const std::vector<Case> cases = {
        {refusal(401, "token_revoked"), {"account.signed_out", "signed out"}, 1},
        {refusal(426, "too_old"), {"app.update_required", "too_old"}, 0},
        {refusal(403, "update_required"), {"app.update_required", "update_required"}, 0},
        {refusal(404, "session_closed"), {"translation.unavailable", "session_closed"}, 0},
        {refusal(409, "heartbeat_required"), {"translation.unavailable", "heartbeat_required"}, 0},
        {refusal(400, "bad_request"), {"translation.unavailable", "bad_request"}, 0},
        // The server's reason stays the message: the page reads a lack of minutes from it.
        {refusal(402, "out_of_minutes"), {"translation.unavailable", "out_of_minutes"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message);
        const std::size_t before = server.requests().size();
        const std::size_t refreshed = refreshes();
        server.route("POST", sessions(), c.reply);
        account->set_token(Secret("tok"));
        const auto result = open();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // The refresh a refusal asks for runs after the open has answered: wait for it
        // rather than for a fixed time, which a slow machine can overrun.
        EXPECT_TRUE(pump_until([&] { return refreshes() >= refreshed + c.refreshes; }));
        pump_for(30ms);
        EXPECT_EQ(calls().size() + refreshes(), before + 1 + c.refreshes);
        EXPECT_EQ(refreshes(), refreshed + c.refreshes);
    }
}

TEST_F(MeterTest, PassingFailuresAreTriedThreeTimesWithTheSameRequestId) {
    struct Case {
        std::vector<HttpReply> replies;
        std::vector<rt::Duration> waits;
        std::optional<AppError> error;
    };
    const std::vector<Case> cases = {
        {{refusal(503, "busy"), refusal(503, "busy"), opened("ms-1")}, {2s, 3s}, std::nullopt},
        // A long Retry-After still waits at most 3 s.
        {{refusal(503, "busy").header("Retry-After", "120"), refusal(429, "slow"), refusal(500, "oops")},
         {3s, 3s},
         AppError{"translation.unavailable", "500 oops"}},
    };
    for (const auto& c : cases) {
        qx::testing::FakeHttpServer peer;
        peer.route("POST", sessions(), c.replies);
        peer.route("GET", "/api/v1/me", HttpReply::json(200, std::string(kMe)));
        const auto m = meter_over(peer);
        auto [tx, rx] = rt::Mpsc<AppError>::unbounded();
        auto pending = start(m->open("m-1", "zoom", LanguagePair{}, UsageMode::Listening, std::move(tx)));
        for (const auto wait : c.waits) ASSERT_NO_FATAL_FAILURE(expect_wait(wait));
        ASSERT_TRUE(pump_until([&] { return pending->done; }));
        ASSERT_EQ(pending->value->has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(pending->value->error(), *c.error);
        }
        const auto requests = peer.requests();
        ASSERT_GE(requests.size(), 3U);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(requests[i].path, sessions());
            EXPECT_EQ(requests[i].body, requests[0].body);
        }
        EXPECT_EQ(logs.find("opening a session failed; retrying").size(), 2U);
        logs.clear();
    }
}

TEST_F(MeterTest, ANewOpenEndsAnEarlierSessionBesideItsOwnOpen) {
    server.route("POST", sessions(), {opened("ms-1"), opened("ms-2")});
    ASSERT_TRUE(open());
    ASSERT_TRUE(open(UsageMode::SubtitlesOnly, "m-2"));
    ASSERT_TRUE(wait_calls(3));
    EXPECT_EQ(bodies(sessions()).size(), 2U);
    EXPECT_EQ(bodies(of_session("ms-1", "/end")), (std::vector<Json>{Json{{"seq", 1}}}));
    // Two opens, and the end of the first, each start a refresh.
    ASSERT_TRUE(pump_until([&] { return refreshes() == 3; }));
    EXPECT_EQ(meter->snapshot().session_id, "ms-2");
    EXPECT_EQ(meter->snapshot().desired, UsageMode::SubtitlesOnly);
}

// Start right after stop on a server that takes a session's end and never answers it:
// the next open goes out and succeeds while the first end is still waiting, a close of
// the first session that comes after it leaves the second alone, and the second's own
// close ends it. The same holds for an earlier session still open at an open.
TEST_F(MeterTest, EachCloseEndsItsOwnSessionOnlyAndNoOpenWaitsForAnEnd) {
    server.route("POST", sessions(), {opened("ms-1"), opened("ms-2"), opened("ms-3")});
    server.route("POST", of_session("ms-1", "/end"), HttpReply::silent());
    server.route("POST", of_session("ms-2", "/end"), HttpReply::silent());
    server.route("POST", of_session("ms-3", "/end"), HttpReply::json(200, "{}"));
    ASSERT_TRUE(open(UsageMode::Listening, "m-1"));
    auto closing = start(closed(meter, "m-1"));
    ASSERT_TRUE(pump_until([&] { return bodies(of_session("ms-1", "/end")).size() == 1; }));

    auto [tx, rx] = rt::Mpsc<AppError>::unbounded();
    auto second = start(meter->open("m-2", "zoom", LanguagePair{Language::En, Language::De}, UsageMode::Listening,
                                    std::move(tx)));
    ASSERT_TRUE(pump_until([&] { return second->done; }));
    ASSERT_TRUE(second->value && *second->value);
    EXPECT_FALSE(closing->done);  // its end is still unanswered
    EXPECT_EQ(meter->snapshot().session_id, "ms-2");

    // The first session's close, once more, late: nothing of the second is touched.
    close("m-1");
    pump_for(20ms);
    EXPECT_TRUE(bodies(of_session("ms-2", "/end")).empty());
    EXPECT_EQ(meter->snapshot().session_id, "ms-2");
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::empty);  // its notice queue is open

    // An open while the second is still open ends it beside itself, without waiting.
    ASSERT_TRUE(open(UsageMode::Listening, "m-3"));
    EXPECT_EQ(meter->snapshot().session_id, "ms-3");
    ASSERT_TRUE(pump_until([&] { return bodies(of_session("ms-2", "/end")).size() == 1; }));
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::closed);

    close("m-3");
    EXPECT_EQ(bodies(of_session("ms-3", "/end")).size(), 1U);
    EXPECT_FALSE(meter->snapshot().session_id);
    EXPECT_FALSE(closing->done);
}

// A sign-out while the session is open (its end still to come, even in the background):
// the end goes with the token that opened the session, not with none.
TEST_F(MeterTest, TheEndGoesWithTheTokenThatOpenedTheSession) {
    server.route("POST", sessions(), opened("ms-1"));
    ASSERT_TRUE(open());
    account->set_token(std::nullopt);
    close();
    std::vector<std::string> credentials;
    for (const auto& r : server.requests()) {
        if (r.path == of_session("ms-1", "/end")) credentials.push_back(r.header("authorization") ? *r.header("authorization") : "");
    }
    EXPECT_EQ(credentials, (std::vector<std::string>{"Bearer tok"}));
}

}  // namespace
}  // namespace qx::meter::testing
