// A whole metered session: the engine, signed in with a stored token, opens the metered
// session on a fake product server, its Qwen provider gets its WebSocket address and
// token from the meter and streams to the scripted Qwen service, the meter beats on its
// clock, and the stop ends the metered session.

#include <algorithm>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qx/account/account.hpp"
#include "qx/account/product.hpp"
#include "qx/json.hpp"
#include "qx/meter/meter.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/eventually.hpp"
#include "qx/testing/fake_qwen_peer.hpp"
#include "qx/testing/recording_window_events.hpp"
#include "session_e2e_fixture.hpp"

namespace qx::meter::testing {
namespace {

using namespace std::chrono_literals;
using Peer = qx::testing::FakeQwenPeer;
using Action = Peer::Action;
using qx::testing::HttpReply;
using Json = nlohmann::json;

constexpr const char* kToken = "meter-issued-7c41d2";

struct MeteredServices {
    Peer them{{.token = kToken}};
    Peer me{{.token = kToken}};
    qx::testing::FakeHttpServer product;
};

struct MeteredSessionE2E : engine::test::SessionE2E<MeteredServices> {
    MeteredSessionE2E() {
        them.after_handshake({
            Action::send(R"({"type":"input_audio_buffer.speech_started","item_id":"i1","audio_start_ms":0})"),
            Action::send(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"Wir legen zuerst den Zeitplan fest.","language":"de"})"),
            Action::send(R"({"type":"conversation.item.created","previous_item_id":"i1","item":{"id":"o1","role":"assistant"}})"),
            Action::send(R"({"type":"response.text.delta","item_id":"o1","delta":"We settle the schedule first."})"),
            Action::send(R"({"type":"response.text.done","item_id":"o1","text":"We settle the schedule first."})"),
            Action::send(R"({"type":"response.done","response":{"status":"completed","output":[{"id":"o1"}]}})"),
        });
        // The product server: a session with a 5 s interval, credentials per stream.
        product.route("POST", "/api/v1/app/meter/sessions",
                      HttpReply::json(200, R"({"session":{"id":"ms-9","heartbeatSec":5}})"));
        route_credentials("ms-9");
        product.route("POST", "/api/v1/app/meter/sessions/ms-9/heartbeat", HttpReply::json(200, "{}"));
        product.route("POST", "/api/v1/app/meter/sessions/ms-9/end", HttpReply::json(200, "{}"));
        product.route("GET", "/api/v1/me", HttpReply::json(200, R"({"id":"u-1","name":"Ada"})"));

        // Signed in with a stored token; the meter waits on the virtual clock.
        auto client = account::build_server_client(std::nullopt, &clock);
        EXPECT_TRUE(client);
        account.emplace(account::AccountOptions{.site = product.url(""),
                                                .client = std::move(*client),
                                                .events = windows,
                                                .executor = ioc.get_executor(),
                                                .clock = &clock});
        account->set_token(Secret("stored-token"));
        meter = meter_for_account(*account);

        // Only the account brokers Qwen.
        credentials->set(ProviderKind::Qwen, {{"managed", "1"}}, providers::CredentialSource::Keychain);
        parts.meter = meter;
        parts.net.managed = meter;
    }

    // Metered session `id` hands out each stream's credentials.
    void route_credentials(const std::string& id) {
        const std::string them_url = them.url();
        const std::string me_url = me.url();
        product.route("POST", "/api/v1/app/meter/sessions/" + id + "/credentials",
                      [them_url, me_url](const qx::testing::HttpRecordedRequest& r) {
                          const bool for_me = r.body.find(R"("stream":"me")") != std::string::npos;
                          const Json reply{{"ws", {{"url", for_me ? me_url : them_url}, {"token", kToken}}}};
                          return HttpReply::json(200, json::dump(reply));
                      });
    }

    std::vector<qx::testing::HttpRecordedRequest> to(const std::string& suffix) const {
        std::vector<qx::testing::HttpRecordedRequest> out;
        for (auto& r : product.requests()) {
            if (r.path == "/api/v1/app/meter/sessions" + suffix) out.push_back(r);
        }
        return out;
    }

    void expect_stopped_at_the_next_heartbeat(HttpReply refusal, const char* message, const char* reason);

    std::shared_ptr<qx::testing::RecordingWindowEvents> windows = std::make_shared<qx::testing::RecordingWindowEvents>();
    std::optional<account::Account> account;
    std::shared_ptr<Meter> meter;
};

TEST_F(MeteredSessionE2E, TheSessionIsMeteredAndItsProviderUsesTheMetersCredentials) {
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(engine::StartSessionRequest{
        .languages = LanguagePair{Language::En, Language::De},
        .channels = ChannelState{},
        .save_transcript = true,
        .meeting_bundle_id = std::nullopt}));
    ASSERT_TRUE(them.wait_until([](const Peer& p) { return p.pages().size() >= 3; }));

    // The open named the new meeting by its time-ordered id, authorized by the stored token.
    const auto opens = to("");
    ASSERT_EQ(opens.size(), 1U);
    EXPECT_EQ(*opens[0].header("authorization"), "Bearer stored-token");
    const Json open = *json::parse(opens[0].body);
    const std::string ref = open.at("meetingRef");
    EXPECT_TRUE(std::regex_match(ref, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << ref;
    EXPECT_EQ(open.at("sourceLang"), "de");
    EXPECT_EQ(open.at("targetLang"), "en");
    EXPECT_NE(open.at("usage"), "off");
    // The "them" provider connected with the meter's address and token.
    const auto asked = to("/ms-9/credentials");
    ASSERT_FALSE(asked.empty());
    // Both streams start at once, so the "me" stream may ask first.
    std::vector<Json> bodies;
    for (const auto& r : asked) bodies.push_back(*json::parse(r.body));
    EXPECT_NE(std::ranges::find(bodies, Json{{"stream", "them"}, {"transport", "ws"}}), bodies.end());
    ASSERT_FALSE(them.requests().empty());

    // The meter beats on its clock.
    clock.advance(5s);
    ASSERT_TRUE(product.wait_until([](const qx::testing::FakeHttpServer& p) {
        for (const auto& r : p.requests()) {
            if (r.path.ends_with("/heartbeat")) return true;
        }
        return false;
    }));
    EXPECT_EQ(*json::parse(to("/ms-9/heartbeat").at(0).body), (Json{{"seq", 1}, {"usage", open.at("usage")}}));

    // The stop ends the metered session.
    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
    const auto ends = to("/ms-9/end");
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(*json::parse(ends[0].body), (Json{{"seq", 2}}));
    EXPECT_FALSE(meter->snapshot().session_id);
    // The meeting reference is the stored meeting's id.
    const auto meetings = store->list_meetings(10, 0, std::nullopt);
    ASSERT_TRUE(meetings && meetings->items.size() == 1U);
    EXPECT_EQ(meetings->items[0].id, ref);
    expect_not_logged(kToken);
}

// Start right after stop on a product server that takes a metered session's end and
// does not answer it: the second session opens its own metered session and goes live
// while the first end is still out, and that end, once it gets through, ends the first
// session only.
TEST_F(MeteredSessionE2E, AStartRightAfterAStopGoesLiveWhileTheStoppedSessionsEndIsUnanswered) {
    product.route("POST", "/api/v1/app/meter/sessions",
                  std::vector<HttpReply>{HttpReply::json(200, R"({"session":{"id":"ms-9","heartbeatSec":5}})"),
                                         HttpReply::json(200, R"({"session":{"id":"ms-10","heartbeatSec":5}})")});
    // The second attempt is answered a while later, as on a loaded machine: the meter's
    // clock must not run it out of time meanwhile.
    HttpReply answered_later = HttpReply::json(200, "{}");
    answered_later.delay = std::chrono::milliseconds(300);
    product.route("POST", "/api/v1/app/meter/sessions/ms-9/end",
                  std::vector<HttpReply>{HttpReply::silent(), answered_later});
    route_credentials("ms-10");
    // The service has nothing scripted for the second session, which runs on while the
    // first one's end is out: a quiet meeting leaves no speech unanswered.
    parts.backend = std::make_shared<audio::FakeBackend>(engine::test::quiet_backend_options());
    product.route("POST", "/api/v1/app/meter/sessions/ms-10/heartbeat", HttpReply::json(200, "{}"));
    product.route("POST", "/api/v1/app/meter/sessions/ms-10/end", HttpReply::json(200, "{}"));
    const engine::StartSessionRequest request{.languages = LanguagePair{Language::En, Language::De},
                                              .channels = ChannelState{},
                                              .save_transcript = false,
                                              .meeting_bundle_id = std::nullopt};
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(request));

    auto stop = boost::asio::co_spawn(ioc, engine->stop_session(), boost::asio::use_future);
    ASSERT_TRUE(qx::testing::eventually(
        [&] { return engine->state().status == engine::SessionStatus::Idle && to("/ms-9/end").size() == 1U; }, 20s));

    // The meter's clock stands still: a start that waited for the end would not return.
    auto again = boost::asio::co_spawn(ioc, engine->start_session(request), boost::asio::use_future);
    ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
    auto started = again.get();
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(engine->state().status, engine::SessionStatus::Live);
    EXPECT_EQ(to("").size(), 2U);
    EXPECT_EQ(to("/ms-9/end").size(), 1U);
    EXPECT_EQ(meter->snapshot().session_id, "ms-10");
    EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);

    // The first end runs out of time and its second attempt is answered: the stop returns,
    // and the second session is still the open one. The meter's clock moves at once to the
    // first attempt's time limit, then to the retry, and stands still while the second
    // attempt is out. (Moved on a second every millisecond until the stop returned, it ran
    // that attempt out of time too whenever the request took longer than a few of those
    // steps, as on a loaded machine, and the end went on in the background on a clock that
    // no longer moved: the io_context kept that work after the session ended.)
    clock.advance(account::kServerRequestTimeout);
    ASSERT_TRUE(qx::testing::eventually([&] { return !logs.find("ending the session failed; retrying").empty(); }, 20s));
    rt::Instant retry{};
    ASSERT_TRUE(qx::testing::eventually([&] { return clock.next_deadline(retry) && retry <= clock.now() + 3s; }, 20s));
    clock.advance(retry - clock.now());
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(stop.get());
    EXPECT_TRUE(logs.find("ending the session failed; retrying in the background").empty());
    EXPECT_EQ(to("/ms-9/end").size(), 2U);
    EXPECT_TRUE(to("/ms-10/end").empty());
    EXPECT_EQ(meter->snapshot().session_id, "ms-10");
    EXPECT_EQ(engine->state().status, engine::SessionStatus::Live);

    ASSERT_TRUE(run(engine->stop_session()));
    EXPECT_EQ(to("/ms-10/end").size(), 1U);
    EXPECT_FALSE(meter->snapshot().session_id);
}

// The server ends the metered session at a heartbeat: the live session stops at once,
// keeps every line it showed, and the user is told why, with what to do next.
void MeteredSessionE2E::expect_stopped_at_the_next_heartbeat(HttpReply refusal, const char* message,
                                                             const char* reason) {
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(engine::StartSessionRequest{
        .languages = LanguagePair{Language::En, Language::De},
        .channels = ChannelState{},
        .save_transcript = true,
        .meeting_bundle_id = std::nullopt}));
    product.route("POST", "/api/v1/app/meter/sessions/ms-9/heartbeat", std::move(refusal));

    // One heartbeat period.
    clock.advance(5s);
    ASSERT_TRUE(qx::testing::eventually(
        [&] { return engine->state().status == engine::SessionStatus::Idle && !engine->active_alerts().empty(); },
        20s));
    const AppError expected{"translation.unavailable", message};
    EXPECT_EQ(engine->state().last_error, expected);
    const auto alerts = engine->active_alerts();
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts[0].kind, engine::AlertKind(engine::AlertKind::SessionStopped{expected.code, reason}));
    EXPECT_EQ(alerts[0].severity, engine::AlertSeverity::Error);
    // No minutes left: the way on is the account page, where trying again is not.
    const auto primary = std::string_view(reason) == "outOfMinutes" ? engine::AlertAction::OpenAccount
                                                                     : engine::AlertAction::RestartTranslation;
    EXPECT_EQ(alerts[0].actions,
              (std::vector<engine::AlertActionItem>{{primary, true}, {engine::AlertAction::Dismiss, false}}));
    // Every line shown is stored with the meeting, and the metering is over.
    expect_final_them_stored("Wir legen zuerst den Zeitplan fest.", "We settle the schedule first.");
    EXPECT_FALSE(meter->snapshot().session_id);
    ASSERT_TRUE(qx::testing::eventually([&] { return !to("/ms-9/end").empty(); }, 20s));
}

TEST_F(MeteredSessionE2E, ASessionClosedByTheServerStopsAndSaysSo) {
    expect_stopped_at_the_next_heartbeat(
        HttpReply::json(409, R"({"error":{"code":"session_closed","message":"the session has ended"}})"),
        "session_closed", "endedByServer");
}

// A refusal of the session for another reason (here, the account may not use it) reads
// as the server's end of it, not as a lost connection.
TEST_F(MeteredSessionE2E, ARefusedSessionStopsAsEndedByTheServer) {
    expect_stopped_at_the_next_heartbeat(
        HttpReply::json(403, R"({"error":{"code":"forbidden","message":"not allowed"}})"), "forbidden", "endedByServer");
}

TEST_F(MeteredSessionE2E, NoMinutesLeftStopsTheSessionAndSaysSo) {
    expect_stopped_at_the_next_heartbeat(
        HttpReply::json(402, R"({"error":{"code":"out_of_minutes","message":"no translation minutes left"}})"),
        "out_of_minutes", "outOfMinutes");
}

}  // namespace
}  // namespace qx::meter::testing
