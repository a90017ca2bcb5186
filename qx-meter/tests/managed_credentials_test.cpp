// Server-issued provider credentials: both transports for both streams, the wait for a
// live session, the one retry after a fresh heartbeat, and every failure as the
// provider sees it.

#include "meter_fixture.hpp"
#include "qx/meter/meter_api.hpp"
#include "qx/providers/qwen/aoq_credentials.hpp"

namespace qx::meter::testing {
namespace {

using providers::ProviderError;
using Kind = ProviderError::Kind;

const std::string kCredentials = of_session("ms-1", "/credentials");
const std::string kBeat = of_session("ms-1", "/heartbeat");

constexpr std::string_view kAoq =
    R"({"aoqTokenForClient":"t-1","sid":"s-1","clientRelayCertFingerprint":"fp","clientRelayEndpoints":[{"endpoint":"relay.test","port":3478,"tcpPort":443,"route_index":0}],"extraInfo":{"workspaceIdHash":"wh"}})";

class CredentialsTest : public MeterTest {
protected:
    CredentialsTest() { server.route("POST", sessions(), opened("ms-1", 10)); }

    std::expected<providers::WsCredentials, ProviderError> ws(Channel stream = Channel::Them) {
        return run(meter->ws_credentials(stream));
    }
};

TEST_F(CredentialsTest, EachStreamAsksForItsOwnCredentialsOfEitherTransport) {
    server.route("POST", kCredentials,
                 HttpReply::json(200, R"({"ws":{"url":"wss://ws.test/realtime","token":"tk","x":1},"aoq":)" +
                                          std::string(kAoq) + "}"));
    ASSERT_TRUE(open());
    const auto them = ws(Channel::Them);
    ASSERT_TRUE(them) << them.error().message;
    EXPECT_EQ(*them, (providers::WsCredentials{"wss://ws.test/realtime", Secret("tk")}));
    const auto me = run(meter->aoq_credentials(Channel::Me));
    ASSERT_TRUE(me) << me.error().message;
    EXPECT_EQ(*me, *providers::qwen::read_aoq_credentials(kAoq));
    EXPECT_EQ(bodies(kCredentials), (std::vector<Json>{{{"stream", "them"}, {"transport", "ws"}},
                                                       {{"stream", "me"}, {"transport", "aoq"}}}));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("tk"), std::string::npos);
}

TEST_F(CredentialsTest, RepliesWithoutUsableCredentialsAreRefused) {
    ASSERT_TRUE(open());
    const std::vector<std::string> ws_replies = {
        R"({"ws":{"url":"wss://x","token":5}})", R"({"aoq":{}})", R"({"ws":"wss://x"})", R"({"ws":{"token":"t"}})",
        R"([1])",
        // The token would travel in the clear, or not over a WebSocket at all.
        R"({"ws":{"url":"ws://ws.test/realtime","token":"t"}})", R"({"ws":{"url":"WS://10.0.0.7:80/r","token":"t"}})",
        R"({"ws":{"url":"https://ws.test/realtime","token":"t"}})", R"({"ws":{"url":"realtime","token":"t"}})"};
    for (const auto& reply : ws_replies) {
        SCOPED_TRACE(reply);
        server.route("POST", kCredentials, HttpReply::json(200, reply));
        EXPECT_EQ(ws().error(), (ProviderError{Kind::Protocol, "account server: no websocket credentials"}));
    }
    // The RTC member is read by the Qwen provider's own reader; a missing one as null.
    const std::vector<std::pair<std::string, std::string>> aoq_replies = {
        {R"({"ws":{}})", "null"},
        {R"({"aoq":{"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[]}})",
         R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[]})"},
    };
    for (const auto& [reply, member] : aoq_replies) {
        SCOPED_TRACE(reply);
        server.route("POST", kCredentials, HttpReply::json(200, reply));
        const auto got = run(meter->aoq_credentials(Channel::Them));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), providers::qwen::read_aoq_credentials(member).error());
    }
    EXPECT_TRUE(meter->snapshot().live);
}

TEST_F(CredentialsTest, APlainAddressOfThisMachineOnlyWhereAllowed) {
    // A development server on this machine hands out ws://127.0.0.1; a release build
    // keeps to wss:// even there.
    server.route("POST", kCredentials, HttpReply::json(200, R"({"ws":{"url":"ws://127.0.0.1:9/r","token":"t"}})"));
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        meter = std::make_shared<Meter>(MeterOptions{.api = account_meter_api(*account),
                                                     .executor = ioc.get_executor(),
                                                     .clock = &clock,
                                                     .plain_loopback_credentials = allowed});
        ASSERT_TRUE(open());
        const auto got = ws();
        if (allowed) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->url, "ws://127.0.0.1:9/r");
        } else {
            EXPECT_EQ(got.error(), (ProviderError{Kind::Protocol, "account server: no websocket credentials"}));
        }
        close();
    }
}

TEST_F(CredentialsTest, FailuresBecomeProviderErrors) {
    struct Case {
        HttpReply reply;
        ProviderError error;
        bool stops;
    };
    const std::vector<Case> cases = {
        {refusal(429, "rate_limited"), {Kind::RateLimited, "rate_limited"}, false},
        {refusal(429, "rate_limited").header("Retry-After", "30"), {Kind::RateLimited, "rate_limited", 30s}, false},
        {refusal(503, "busy"), {Kind::Network, "account server: 503 busy"}, false},
        {refusal(503, "busy").header("Retry-After", "20"), {Kind::Network, "account server: 503 busy", 20s}, false},
        {HttpReply::dropped(), {Kind::Network, ""}, false},
        {refusal(403, "update_required"), {Kind::Auth, "app.update_required"}, true},
        {refusal(404, "session_closed"), {Kind::Auth, "translation.unavailable"}, true},
        {refusal(401, "token_revoked"), {Kind::Auth, "account.signed_out"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message);
        account->set_token(Secret("tok"));
        ASSERT_TRUE(open());
        server.route("POST", kCredentials, c.reply);
        const auto got = ws();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.error.kind);
        EXPECT_EQ(got.error().retry_after, c.error.retry_after);  // the server's Retry-After goes with it
        if (!c.error.message.empty()) {
            EXPECT_EQ(got.error().message, c.error.message);
        } else {
            EXPECT_EQ(got.error().message.rfind("account server: ", 0), 0U) << got.error().message;
        }
        EXPECT_EQ(meter->snapshot().stopped, c.stops);
        EXPECT_EQ(meter->snapshot().live, !c.stops);
        // A stopped meter's session issues nothing: no credentials of it are reused.
        ASSERT_TRUE(meter->snapshot().session_id.has_value());
        EXPECT_EQ(meter->issuing_session(), c.stops ? std::nullopt : meter->snapshot().session_id);
        const auto notices_now = received();
        EXPECT_EQ(notices_now.size(), c.stops ? 1U : 0U);
        if (c.stops) {
            EXPECT_EQ(notices_now.at(0).code, c.error.message);
            // Later requests find no live session, after waiting 5 s for one.
            auto later = start(meter->ws_credentials(Channel::Them));
            ASSERT_NO_FATAL_FAILURE(expect_wait(5s));
            ASSERT_TRUE(pump_until([&] { return later->done; }));
            EXPECT_EQ(later->value->error(), (ProviderError{Kind::Network, "no live metering session"}));
        }
    }
}

TEST_F(CredentialsTest, ARequestWaitsForTheServerToConfirmAUsage) {
    server.route("POST", kCredentials, HttpReply::json(200, R"({"ws":{"url":"wss://x","token":"t"}})"));
    // Opened with usage off: no credentials yet.
    ASSERT_TRUE(open(UsageMode::None));
    ASSERT_TRUE(pump_until([&] { return refreshes() == 1; }));
    clock.advance(ioc, 1s);
    auto waiting = start(meter->ws_credentials(Channel::Them));
    pump_for(20ms);
    EXPECT_FALSE(waiting->done);
    // Listen turns on: a heartbeat goes out at once, and once it succeeds so does the request.
    set_desired(UsageMode::Listening);
    ASSERT_TRUE(pump_until([&] { return waiting->done; }));
    EXPECT_TRUE(*waiting->value);
    EXPECT_EQ(calls(), (std::vector<std::string>{sessions(), kBeat, kCredentials}));

    // Without a session a request fails after 5 s, having sent nothing.
    close();
    const std::size_t sent = calls().size();
    auto lonely = start(meter->ws_credentials(Channel::Me));
    ASSERT_NO_FATAL_FAILURE(expect_wait(5s));
    ASSERT_TRUE(pump_until([&] { return lonely->done; }));
    EXPECT_EQ(lonely->value->error(), (ProviderError{Kind::Network, "no live metering session"}));
    EXPECT_EQ(calls().size(), sent);
}

TEST_F(CredentialsTest, HeartbeatRequiredOnceIsAskedAgainAfterAFreshHeartbeat) {
    server.route("POST", kCredentials,
                 {refusal(409, "heartbeat_required"), HttpReply::json(200, R"({"ws":{"url":"wss://x","token":"t"}})")});
    ASSERT_TRUE(open());
    ASSERT_NO_FATAL_FAILURE(expect_wait(10s));  // a first heartbeat
    ASSERT_TRUE(pump_until([&] { return meter->snapshot().beats == 1; }));
    clock.advance(ioc, 1s);
    auto request = start(meter->ws_credentials(Channel::Them));
    // The next heartbeat comes forward to 5 s after the previous one.
    ASSERT_TRUE(pump_until([&] {
        rt::Instant next;
        return clock.next_deadline(next) && meter->snapshot().next_heartbeat == clock.now() + 4s;
    }));
    clock.advance(ioc, 4s);
    ASSERT_TRUE(pump_until([&] { return request->done; }));
    ASSERT_TRUE(*request->value) << request->value->error().message;
    EXPECT_EQ(calls(), (std::vector<std::string>{sessions(), kBeat, kCredentials, kBeat, kCredentials}));
}

TEST_F(CredentialsTest, HeartbeatRequiredTwiceOrWithoutAHeartbeatFails) {
    const ProviderError still{Kind::Network, "account server: heartbeat_required"};
    server.route("POST", kCredentials, refusal(409, "heartbeat_required"));
    ASSERT_TRUE(open());
    auto twice = start(meter->ws_credentials(Channel::Them));
    ASSERT_TRUE(pump_until([&] { return twice->done; }));
    EXPECT_EQ(twice->value->error(), still);
    EXPECT_EQ(bodies(kCredentials).size(), 2U);

    // While heartbeats keep failing, the request gives up 10 s after asking for one.
    server.route("POST", kBeat, refusal(503, "busy"));
    auto failing = start(meter->ws_credentials(Channel::Them));
    // The server has the request before the meter has its refusal: the clock stays put
    // until the meter has asked for a heartbeat (the next one comes forward to 5 s after
    // the previous one), and so has set its own 10 s from this instant.
    ASSERT_TRUE(pump_until([&] {
        return bodies(kCredentials).size() == 3U && meter->snapshot().next_heartbeat == clock.now() + 5s;
    }));
    const rt::Instant asked = clock.now();
    ASSERT_TRUE(pump_until([&] {
        clock.advance(ioc, 1s);
        return failing->done;
    }));
    EXPECT_EQ(failing->value->error(), still);
    EXPECT_EQ(clock.now() - asked, rt::Duration(10s));
    EXPECT_EQ(bodies(kCredentials).size(), 3U);
}

}  // namespace
}  // namespace qx::meter::testing
