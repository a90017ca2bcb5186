/*
 * Checks how a translation session is prepared and started, first on the pure functions and then
 * over real loopback sockets. The pure tests turn a config into the session description, glossary,
 * endpoint URL or mapped error and compare exact results. The others build a provider aimed at a
 * fake peer, run the start until it yields a session or an error, and look at what each side saw.
 * Timeouts and credential ages run on the fixture's virtual clock, so a test moves time itself,
 * after the traffic it depends on has gone through. Providers keep state between starts, so tests
 * of reuse and fallback open the same provider several times.
 */
#include "qx/providers/qwen/qwen_session_start.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qwen_session_fixture.hpp"
#include "qx/providers/qwen/qwen_provider.hpp"
#include "qx/testing/fake_managed_credentials.hpp"
#include "qx/testing/fake_qwen_peer.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/rt/timeout.hpp"

namespace qx::providers::qwen {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeQwenPeer;
using Kind = ProviderError::Kind;
using testing::StartResult;

// The key that provider() configures and that most peers are given as their token. The last test
// searches logs and errors for this exact text, so it has to be distinctive enough not to occur
// there by chance.
constexpr const char* kKey = "sk-secret-key-123";

// Sets only the target and the channel; every other field keeps its default, and a test adds just
// what it is about.
ProviderSessionConfig config(Language target = Language::De, Channel channel = Channel::Them) {
    ProviderSessionConfig c;
    c.target = target;
    c.channel = channel;
    return c;
}

// Goes through both real steps, preparing the config and encoding the client event, and returns
// only the "session" object of the resulting JSON. It reads the prepared value unconditionally, so
// pass it only configs that the preparation accepts; refusals are tested by calling
// prepare_qwen_session directly.
nlohmann::json description_json(const ProviderSessionConfig& c) {
    auto p = prepare_qwen_session(c);
    EXPECT_TRUE(p.has_value());
    auto text = encode_client_event(ClientEvent::SessionUpdate{p->description});
    return nlohmann::json::parse(*text)["session"];
}

TEST(QwenSessionDescription, FollowsSpeechVoiceAndChannel) {
    // With no speech asked for, the output is text alone and no voice key appears at all, rather
    // than an empty one.
    auto text_only = description_json(config(Language::De, Channel::Me));
    EXPECT_EQ(text_only["output_modalities"], nlohmann::json::array({"text"}));
    EXPECT_FALSE(text_only.contains("voice"));
    EXPECT_EQ(text_only["audio"]["input"]["format"], nlohmann::json({{"type", "opus"}, {"sample_rate", 16000}}));
    EXPECT_EQ(text_only["audio"]["input"]["turn_detection"]["type"], "server_vad");
    EXPECT_EQ(text_only["audio"]["input"]["turn_detection"]["threshold"], 0.5);
    EXPECT_EQ(text_only["translation"], nlohmann::json({{"language", "de"}}));

    // This config differs from the first in channel, speech and voice together, so the change to
    // speaker detection below is pinned for the combination and not for one of the three.
    auto clone = config(Language::Ja, Channel::Them);
    clone.speech_wanted = true;
    clone.voice = VoiceChoice{VoiceChoice::Cloned{}};
    auto j = description_json(clone);
    EXPECT_EQ(j["output_modalities"], nlohmann::json::array({"text", "audio"}));
    EXPECT_EQ(j["voice"], "default");
    EXPECT_EQ(j["enable_voice_clone"], true);
    EXPECT_EQ(j["voice_clone_options"]["frequency"], "always");
    EXPECT_EQ(j["audio"]["input"]["turn_detection"]["type"], "speaker_detection");
    // Only the channel changes here, which ties the cloning frequency to it: "always" for Them,
    // "once" for Me.
    clone.channel = Channel::Me;
    EXPECT_EQ(description_json(clone)["voice_clone_options"]["frequency"], "once");

    // A preset voice goes out under its own name, and the cloning switch is left out instead of
    // being sent as false.
    auto named = config(Language::En);
    named.speech_wanted = true;
    named.voice = VoiceChoice{VoiceChoice::Preset{"Cherry"}};
    auto n = description_json(named);
    EXPECT_EQ(n["voice"], "Cherry");
    EXPECT_FALSE(n.contains("enable_voice_clone"));

    // A voice without speech is not sent.
    named.speech_wanted = false;
    EXPECT_FALSE(description_json(named).contains("voice"));
}

TEST(QwenSessionDescription, RefusesPairsAndSpeechTheServiceLacks) {
    // The refusal hangs on speech and language together: the same target passes a few lines down
    // once speech is switched off.
    auto speech_uk = config(Language::Uk);
    speech_uk.speech_wanted = true;
    EXPECT_EQ(prepare_qwen_session(speech_uk).error(),
              (ProviderError{Kind::Unsupported, "qwen has no speech output for uk; request text only"}));
    speech_uk.speech_wanted = false;
    EXPECT_TRUE(prepare_qwen_session(speech_uk).has_value());

    auto same = config(Language::En);
    // An explicit source equal to the target is refused. The text shows the source as an optional
    // value, Some("en"), and the comparison is exact, so rewording the message breaks this test.
    same.source = Language::En;
    EXPECT_EQ(prepare_qwen_session(same).error(),
              (ProviderError{Kind::Unsupported, "qwen cannot translate Some(\"en\") into en"}));
}

TEST(QwenGlossaryCorpus, TrimsKeepsLastAndCapsAtOneThousand) {
    // Sources are trimmed before they are compared, so " Foo " and "Foo" are one entry and the
    // later "Baz" wins over "Bar". A source that is blank after trimming is skipped without
    // counting as dropped. A blank or absent translation maps the term to itself.
    std::vector<GlossaryPair> pairs = {
        {" Foo ", std::string(" Bar ")}, {"Foo", std::string("Baz")}, {"  ", std::string("x")},
        {"Blank", std::string("  ")},    {"None", std::nullopt},
    };
    auto c = glossary_corpus(pairs);
    EXPECT_EQ(c.phrases, (std::map<std::string, std::string>{{"Blank", "Blank"}, {"Foo", "Baz"}, {"None", "None"}}));
    EXPECT_EQ(c.dropped, 0u);

    std::vector<GlossaryPair> many;
    // Makes 1002 distinct sources, t0000 to t1001. The first 1000 fill the corpus up to t0999, and
    // t1000 and t1001 are the two counted as dropped.
    for (int i = 0; i < 1002; ++i) many.push_back({fmt::format("t{:04}", i), std::string("v")});
    many.push_back({"t0000", std::string("late")});  // a known source still takes its new value
    // The late t0000 arrives when the corpus is full but needs no new place, so it replaces the
    // value and leaves the dropped count at 2.
    auto big = glossary_corpus(many);
    EXPECT_EQ(big.phrases.size(), 1000u);
    EXPECT_EQ(big.dropped, 2u);
    EXPECT_EQ(big.phrases.at("t0000"), "late");
    EXPECT_FALSE(big.phrases.contains("t1000"));

    auto with_warning = config();
    with_warning.glossary = many;
    // Too long a glossary does not fail the preparation; the loss is reported as a warning that
    // carries the same count of 2.
    auto p = prepare_qwen_session(with_warning);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->warnings, std::vector<std::string>{"qwen: glossary truncated to 1000 hot words (2 dropped)"});
}

TEST(QwenModelParameter, AddsTheDefaultModelUnlessOneIsGiven) {
    // The parameter is joined with "?" when the URL has no query and with "&" when it has one. A
    // model already present is kept whatever its value, so an endpoint can choose its own.
    EXPECT_EQ(*with_model_parameter("wss://h/api-ws/v1/realtime"),
              "wss://h/api-ws/v1/realtime?model=qwen3.8-livetranslate-flash-realtime");
    EXPECT_EQ(*with_model_parameter("wss://h/x?a=1"), "wss://h/x?a=1&model=qwen3.8-livetranslate-flash-realtime");
    EXPECT_EQ(*with_model_parameter("wss://h/x?model=other-model"), "wss://h/x?model=other-model");
    EXPECT_EQ(with_model_parameter("not a url").error(),
              (ProviderError{Kind::Unsupported, "qwen endpoint is not a valid URL"}));
}

TEST(QwenConnectFailure, MapsStatusesAndKinds) {
    using F = net::ConnectFailure;
    struct Case {
        F failure;
        ProviderError expected;
    };
    // For a rejected upgrade the HTTP status picks the kind: 401 and 403 are Auth, 429 is
    // RateLimited, 404 is Protocol and 503 is Network. The body is trimmed and gets a prefix,
    // except for 429, where it stands alone. Failures without a status pass their message on
    // unchanged.
    const std::vector<Case> cases = {
        {{F::Kind::Rejected, "", 403, "  bad key \n"}, {Kind::Auth, "qwen rejected the API key: bad key"}},
        {{F::Kind::Rejected, "", 401, "x"}, {Kind::Auth, "qwen rejected the API key: x"}},
        {{F::Kind::Rejected, "", 429, " slow down "}, {Kind::RateLimited, "slow down"}},
        {{F::Kind::Rejected, "", 404, " nope "}, {Kind::Protocol, "qwen http 404: nope"}},
        {{F::Kind::Rejected, "", 503, " busy "}, {Kind::Network, "qwen http 503: busy"}},
        {{F::Kind::Network, "connect timed out after 10s"}, {Kind::Network, "connect timed out after 10s"}},
        {{F::Kind::Setting, "bad https_proxy setting"}, {Kind::Unsupported, "bad https_proxy setting"}},
    };
    // Printing the expected message tells which row failed, since the loop gives no other sign of
    // it.
    for (const auto& c : cases) EXPECT_EQ(connect_failure_error(c.failure), c.expected) << c.expected.message;
}

// Adds provider building and default configs to the shared fixture, so that a test states only its
// peer and what differs from a plain start.
class QwenSessionStart : public testing::QwenSessionTest {
protected:
    // Entries in `extra` are applied with insert_or_assign after the two basic ones, so a test can
    // replace apiKey or baseUrl as well as add settings.
    std::shared_ptr<QwenProvider> provider(const std::string& url, ProviderCredentials::Map extra = {},
                                           NetConfig net = {}) {
        ProviderCredentials::Map m = {{"apiKey", kKey}, {"baseUrl", url}};
        for (auto& [k, v] : extra) m.insert_or_assign(k, v);
        auto p = QwenProvider::build(ProviderCredentials(std::move(m)), std::move(net));
        EXPECT_TRUE(p.has_value());
        return *p;
    }
    std::shared_ptr<testing::Pending<StartResult>> begin_start(std::shared_ptr<QwenProvider> p, ProviderSessionConfig c = config()) {
        // The qualified name is needed: this overload hides the base's, and an unqualified call
        // would find itself and recurse without end.
        return QwenSessionTest::begin_start(std::move(p), std::move(c));
    }
    StartResult open(std::shared_ptr<QwenProvider> p, ProviderSessionConfig c = config()) {
        return open_session(std::move(p), std::move(c));
    }
};

TEST_F(QwenSessionStart, HandshakeOpensWithTheUpdatedSessionIdOverWsAndWss) {
    // Runs the same handshake over plain and TLS connections, with a new peer each time so that
    // the request and update counts start from zero.
    for (auto tls : {qx::testing::FakeWsServer::Tls::none, qx::testing::FakeWsServer::Tls::localhost}) {
        FakeQwenPeer peer({.token = kKey, .tls = tls});
        auto c = config(Language::Zh, Channel::Me);
        // A term without a translation reaches the peer mapped to itself, which the last check of
        // the loop reads from the JSON that was sent.
        c.glossary = {{"Orvandelle", std::nullopt}};
        auto session = open(provider(peer.url()), c);
        ASSERT_TRUE(session.has_value()) << session.error().display();

        // One drain is enough, because Opened is already queued when the start returns. The exact
        // count also shows that a clean start brings no warning.
        auto events = drain(session->events);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], ProviderEvent(ProviderEvent::Opened{"sess_updated"}));

        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The peer's URL names no model, so the target it receives shows that the default was
        // added before connecting.
        EXPECT_EQ(requests[0].target, "/api-ws/v1/realtime?model=qwen3.8-livetranslate-flash-realtime");
        const auto updates = peer.session_updates();
        ASSERT_EQ(updates.size(), 1u);
        auto j = nlohmann::json::parse(updates[0]);
        EXPECT_EQ(j["type"], "session.update");
        EXPECT_EQ(j["session"]["translation"]["language"], "zh");
        EXPECT_EQ(j["session"]["translation"]["corpus"]["phrases"]["Orvandelle"], "Orvandelle");
    }
}

TEST_F(QwenSessionStart, ProviderConnectOpensTheSession) {
    FakeQwenPeer peer({.token = kKey});
    // Goes through the Provider interface, the way callers outside these tests reach a session,
    // instead of calling start_qwen_session directly.
    std::shared_ptr<const Provider> p = provider(peer.url());
    auto session = run(p->connect(config()));  // the production clock: nothing here waits on it
    ASSERT_TRUE(session.has_value()) << session.error().display();
    EXPECT_EQ(drain(session->events), std::vector<ProviderEvent>{ProviderEvent::Opened{"sess_updated"}});
    // Replacing the control sender with an empty one closes the queue, which the session takes as
    // a request to end. The event queue stays with the test, so Closed can still be collected.
    session->control = {};  // finish
    EXPECT_EQ(collect_until_closed(session->events).back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
}

TEST_F(QwenSessionStart, CreatedIdStandsInWhenUpdatedHasNoneAndWarningsFollowOpened) {
    FakeQwenPeer peer({.token = kKey, .updated_id = ""});
    auto c = config();
    // Makes 1001 distinct terms, one above the limit, so exactly one is dropped and one warning
    // follows. Opened has to come first, so that a consumer learns of the session before any
    // remark about it.
    for (int i = 0; i < 1001; ++i) c.glossary.push_back({fmt::format("w{}", i), std::nullopt});
    auto session = open(provider(peer.url()), c);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    auto events = drain(session->events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], ProviderEvent(ProviderEvent::Opened{"sess_created"}));
    EXPECT_EQ(events[1], ProviderEvent(ProviderEvent::Warning{"qwen: glossary truncated to 1000 hot words (1 dropped)"}));
}

TEST_F(QwenSessionStart, ErrorBeforeUpdatedFailsWithTheClassifiedErrorAndClosesTheSocket) {
    // The peer answers session.update with this error, so the start fails with the kind its code
    // maps to, although the connection itself was accepted.
    FakeQwenPeer peer({.token = kKey,
                       .instead_of_updated = R"({"type":"error","error":{"code":"InvalidApiKey","message":"bad key"}})"});
    auto session = open(provider(peer.url()));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind, Kind::Auth);
    // The client closed its side: the peer saw the close handshake.
    ASSERT_TRUE(pump_until([&] { return peer.connection_done(); }));
    // The peer records the close frame on its own threads, so it may be read only after
    // connection_done. Code 1000 is the normal WebSocket closure: the client ended the connection
    // properly and did not just drop it.
    ASSERT_TRUE(peer.client_close().has_value());
    EXPECT_EQ(peer.client_close()->code, std::optional<std::uint16_t>(1000));
}

TEST_F(QwenSessionStart, DroppedBeforeUpdatedIsConnectionClosedBeforeIt) {
    // The first answer is a message of another type, which neither opens the session nor fails it.
    // The start is therefore still waiting when the drop comes, and reports the lost connection.
    FakeQwenPeer peer({.token = kKey, .instead_of_updated = R"({"type":"session.other"})"});
    peer.after_handshake({FakeQwenPeer::Action::drop()});
    auto session = open(provider(peer.url()));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), (ProviderError{Kind::Network, "connection closed before session.updated"}));
}

TEST_F(QwenSessionStart, NoUpdatedTimesOutTenSecondsAfterTheSocketOpened) {
    FakeQwenPeer peer({.token = kKey, .silent_after_update = true});
    auto pending = begin_start(provider(peer.url()));
    // Virtual time stands still until the peer has the update, so none of the ten seconds is used
    // up by connecting. The short pump after it lets the client settle into its wait before the
    // clock moves.
    ASSERT_TRUE(pump_until([&] { return !peer.session_updates().empty(); }));
    pump_for(10ms);
    // Stops one millisecond short of the limit; the single millisecond further down completes 10
    // s. Together they pin the limit to the millisecond.
    clock.advance(ioc, 9999ms);
    pump_for(10ms);
    EXPECT_FALSE(pending->done);
    clock.advance(ioc, 1ms);
    pump_until([&] { return pending->done; });
    // The outer value is the finished coroutine's result and the inner one the start's own
    // outcome, so both layers are passed to reach the error.
    ASSERT_FALSE(pending->value->has_value());
    EXPECT_EQ(pending->value->error(), (ProviderError{Kind::Network, "timed out waiting for session.updated"}));
}

TEST_F(QwenSessionStart, RefusedUpgradesAreMapped) {
    struct Case {
        unsigned status;
        const char* body;
        ProviderError expected;
    };
    // The same mapping as for connect_failure_error, but with the status and body travelling over
    // a real refused upgrade, which shows that the body gets as far as the error text.
    const std::vector<Case> cases = {
        {403, "  denied  ", {Kind::Auth, "qwen rejected the API key: denied"}},
        {404, " no such model ", {Kind::Protocol, "qwen http 404: no such model"}},
        {503, "down", {Kind::Network, "qwen http 503: down"}},
    };
    for (const auto& c : cases) {
        FakeQwenPeer peer({.refuse_status = c.status, .refuse_body = c.body});
        auto session = open(provider(peer.url()));
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), c.expected);
    }
}

TEST_F(QwenSessionStart, ManagedCredentialsGiveTheUrlAndToken) {
    FakeQwenPeer peer({.token = "account-token-xyz"});
    auto managed = std::make_shared<qx::testing::FakeManagedCredentials>();
    // The URL from the account already names a model, so the default must not be added to it.
    managed->set_ws(WsCredentials{peer.url() + "?model=m2", Secret("account-token-xyz")});
    NetConfig net;
    net.managed = managed;
    // The configured baseUrl leads nowhere near the peer, so a session can open only if the URL
    // given by the account is the one used.
    auto p = provider("wss://unused.example/x", {{"managed", "1"}}, net);
    auto session = open(p, config(Language::En, Channel::Me));
    ASSERT_TRUE(session.has_value()) << session.error().display();
    // The account source is asked once, and for the channel of this session, not for a default
    // one.
    EXPECT_EQ(managed->ws_requests(), std::vector<Channel>{Channel::Me});
    EXPECT_EQ(peer.requests().at(0).target, "/api-ws/v1/realtime?model=m2");  // used as given

    // Without the account source the start fails before connecting.
    auto unsigned_in = provider(peer.url(), {{"managed", ""}});
    auto failed = open(unsigned_in);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (ProviderError{Kind::NotConfigured, "sign in to translate (no account credentials)"}));

    // The account's failure comes back unchanged.
    managed->set_ws(std::unexpected(ProviderError{Kind::Auth, "signed out"}));
    EXPECT_EQ(open(p).error(), (ProviderError{Kind::Auth, "signed out"}));
}

// A reconnect within the minute connects with the credentials the account gave last;
// one that asks for fresh ones (they were refused), or one after the minute, asks anew;
// a refused or failed fetch leaves nothing to reuse.
TEST_F(QwenSessionStart, ManagedCredentialsAreReusedWithinAMinuteUnlessFreshOnesAreAsked) {
    FakeQwenPeer peer({.token = "account-token-xyz"});
    auto managed = std::make_shared<qx::testing::FakeManagedCredentials>();
    // Kept aside so that the source can be switched to failing and later back to the same working
    // credentials.
    const WsCredentials good{peer.url(), Secret("account-token-xyz")};
    managed->set_ws(good);
    NetConfig net;
    net.managed = managed;
    auto p = provider("wss://unused.example/x", {{"managed", "1"}}, net);
    // Stands for a reconnect after a refusal: the flag makes the start pass over what is
    // remembered and ask the account again.
    auto fresh = config();
    fresh.fresh_credentials = true;
    const auto asked = [&] { return managed->ws_requests().size(); };

    ASSERT_TRUE(open(p).has_value());
    ASSERT_TRUE(open(p).has_value());
    EXPECT_EQ(asked(), 1U);  // reused
    // Credentials are remembered per channel, so Me has nothing to reuse while Them still does.
    // The limit on fetches is per channel as well, which is why this one does not count against
    // the steps below.
    ASSERT_TRUE(open(p, config(Language::De, Channel::Me)).has_value());
    EXPECT_EQ(asked(), 2U);  // the other stream's own

    managed->set_ws(std::unexpected(ProviderError{Kind::Network, "account server: busy"}));
    // This is the second fetch for Them, and its failure also discards the credentials remembered
    // from the first.
    EXPECT_EQ(open(p, fresh).error(), (ProviderError{Kind::Network, "account server: busy"}));
    EXPECT_EQ(asked(), 3U);
    // The stream's third fetch within the minute is not made: the last fetch's error
    // comes back, with the time until one may be made.
    const ProviderError limited = open(p).error();
    EXPECT_EQ(limited.kind, Kind::Network);
    EXPECT_EQ(limited.message, "account server: busy");
    // The clock has not moved since the first fetch, as opening takes no virtual time, so the wait
    // is the whole span.
    EXPECT_EQ(limited.retry_after, kFetchSpan);
    EXPECT_EQ(asked(), 3U);
    advance(kFetchSpan);
    // The earlier error text alone could be the remembered one; the count going from 3 to 4 proves
    // that a real fetch was made.
    EXPECT_EQ(open(p).error(), (ProviderError{Kind::Network, "account server: busy"}));  // the refused one is gone
    EXPECT_EQ(asked(), 4U);

    managed->set_ws(good);
    ASSERT_TRUE(open(p).has_value());
    // The reuse limit is exclusive: one second before it the credentials still serve, and at
    // exactly kManagedReuse they are fetched again.
    advance(kManagedReuse - 1s);
    ASSERT_TRUE(open(p).has_value());
    EXPECT_EQ(asked(), 5U);
    advance(1s);
    ASSERT_TRUE(open(p).has_value());
    EXPECT_EQ(asked(), 6U);  // a minute old: asked anew
}

// Credentials are reused only for the metered session that issued them, and only
// while it is live: a new metered session, or a source that issues none now (paused,
// stopped), has the reconnect ask anew, and what it gets while not live is not kept.
// (The clock moves on so that the stream stays within its two fetches a minute.)
TEST_F(QwenSessionStart, ManagedCredentialsAreNeverReusedForAnotherOrAnUnliveMeteredSession) {
    FakeQwenPeer peer({.token = "account-token-xyz"});
    auto managed = std::make_shared<qx::testing::FakeManagedCredentials>();
    managed->set_ws(WsCredentials{peer.url(), Secret("account-token-xyz")});
    managed->set_issuing_session("ms-1");
    NetConfig net;
    net.managed = managed;
    auto p = provider("wss://unused.example/x", {{"managed", "1"}}, net);
    const auto asked = [&] { return managed->ws_requests().size(); };

    ASSERT_TRUE(open(p).has_value());
    ASSERT_TRUE(open(p).has_value());
    EXPECT_EQ(asked(), 1U);  // reused within ms-1
    // Fetches for this channel fall at 0 s and 30 s. The pause comes at 45 s, with both inside the
    // minute, and ends at 60 s, when the first has just left it and a third is allowed.
    advance(30s);
    managed->set_issuing_session("ms-2");
    ASSERT_TRUE(open(p).has_value());
    EXPECT_EQ(asked(), 2U);  // ms-1's are not ms-2's
    ASSERT_TRUE(open(p).has_value());
    EXPECT_EQ(asked(), 2U);
    // A pause: the reconnect may not ask a third time within the minute, and it does
    // not take ms-2's either; after the pause, ms-2's (half a minute old) are gone.
    advance(15s);
    managed->set_issuing_session(std::nullopt);
    // The last fetch succeeded, so there is no earlier error to hand back, and the limit shows as
    // RateLimited. After a failed fetch the same limit returns that fetch's own error, as the test
    // above shows.
    EXPECT_EQ(open(p).error().kind, Kind::RateLimited);
    EXPECT_EQ(asked(), 2U);
    advance(15s);
    managed->set_issuing_session("ms-2");
    ASSERT_TRUE(open(p).has_value());
    EXPECT_EQ(asked(), 3U);  // what ms-2 gave before the pause is gone
    // A whole span clears the earlier fetches, leaving room for exactly the two that follow.
    advance(kFetchSpan);
    managed->set_issuing_session(std::nullopt);
    ASSERT_TRUE(open(p).has_value());
    ASSERT_TRUE(open(p).has_value());
    EXPECT_EQ(asked(), 5U);  // not live: asked each time, nothing kept
}

TEST_F(QwenSessionStart, MissingKeyIsNotConfigured) {
    // The provider builds without a key; only starting a session reports it, with the name of the
    // setting as the message.
    auto p = QwenProvider::build(ProviderCredentials(ProviderCredentials::Map{{"baseUrl", "ws://127.0.0.1:1/x"}}), {});
    ASSERT_TRUE(p.has_value());
    auto session = open(*p);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), (ProviderError{Kind::NotConfigured, "apiKey"}));
}

TEST_F(QwenSessionStart, WithoutAnSdkConnectorAutoStaysOnWebSocket) {
    FakeQwenPeer peer({.token = kKey});
    qx::testing::LogCapture logs;

    // A transport asked for by name is not replaced by another: the start fails, and the peer must
    // not have seen a single request.
    auto explicit_aoq = provider(peer.url(), {{"transport", "aoq"}});
    auto refused = open(explicit_aoq);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Unsupported);
    EXPECT_EQ(peer.requests().size(), 0u);

    auto automatic = provider(peer.url());
    // Sets what a session leaves behind when it hands over a degraded uplink. The automatic choice
    // then tries aoq, records that it failed and carries on over the WebSocket. This state belongs
    // to the provider, so the second start has to use the same object.
    automatic->state()->prefer_aoq = true;
    auto session = open(automatic);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    EXPECT_TRUE(automatic->state()->aoq_failed.load());
    EXPECT_EQ(logs.find("aoq unavailable, staying on websocket").size(), 1u);

    // The next start goes straight to the WebSocket.
    auto again = open(automatic);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(logs.find("aoq unavailable, staying on websocket").size(), 1u);
}

TEST_F(QwenSessionStart, AbandonedStartReleasesTheSocket) {
    FakeQwenPeer peer({.token = kKey, .silent_after_update = true});
    // The engine bounds the start with its own deadline and drops it when that passes.
    auto pending = start(rt::timeout(clock, 5s, start_qwen_session(provider(peer.url()), config(), {.clock = &clock})));
    ASSERT_TRUE(pump_until([&] { return !peer.session_updates().empty(); }));
    pump_for(10ms);
    clock.advance(ioc, 5s);
    pump_until([&] { return pending->done; });
    EXPECT_FALSE(pending->value->has_value());
    // The socket went with the start.
    pump_until([&] { return peer.connection_done(); });
}

TEST_F(QwenSessionStart, NoLogLineOrEventCarriesTheKey) {
    // Has to exist before the first provider is built, so that lines from both the failed and the
    // successful start are captured.
    qx::testing::LogCapture logs;
    {
        FakeQwenPeer peer({.token = kKey,
                           .instead_of_updated = R"({"type":"error","error":{"code":"InvalidApiKey","message":"x"}})"});
        auto failed = open(provider(peer.url()));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().display().find(kKey), std::string::npos);
    }
    FakeQwenPeer peer({.token = kKey});
    auto c = config();
    // Both settings make the start log a line, so the search below has real output to go through
    // and cannot pass on an empty log.
    c.context = "ctx";
    c.source = Language::En;
    auto session = open(provider(peer.url()), c);
    ASSERT_TRUE(session.has_value());
    for (const auto& e : drain(session->events)) {
        if (auto* w = std::get_if<ProviderEvent::Warning>(&e.value)) {
            EXPECT_EQ(w->message.find(kKey), std::string::npos);
        }
    }
    EXPECT_EQ(logs.find("session context is not supported; ignored").size(), 1u);
    EXPECT_EQ(logs.find("qwen3.8 always auto-detects the source language").size(), 1u);
    // A key could show up in the text of a line or in one of its structured fields, so both are
    // searched, and a failure names the field.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find(kKey), std::string::npos);
        for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace qx::providers::qwen
