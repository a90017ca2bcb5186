/*
 * Tests how a session with OpenAI is set up, from the endpoint URL and first client message to a
 * finished handshake. The first tests call pure helpers and the WebSocket error mapping directly.
 * The later ones run the whole connect through the fixture, which pumps the io_context until the
 * coroutine ends and returns either a session or a ProviderError. A scripted peer on loopback
 * plays the service. Where a limit is tested, only the virtual clock is moved, so ten seconds pass
 * without a real wait.
 */
#include "qx/providers/openai/openai_connect.hpp"

#include <gmock/gmock.h>

#include "openai_fixture.hpp"
#include "qx/net/ws_error.hpp"
#include "qx/providers/ws_failure.hpp"

namespace qx::providers::openai::testing {
namespace {

using K = ProviderError::Kind;

// The base keeps its host, port and path, while http turns into ws and https into wss. Trailing
// slashes are dropped before the endpoint path is added, and a fragment stays behind the query.
TEST(OpenAiEndpointTest, BaseUrlsBecomeTheTranslationsEndpoint) {
    struct Case {
        std::string base;
        std::string url;
    };
    // The query of the base is replaced, not merged: "?x=1&model=old" leaves neither x nor the old
    // model. "/v1" comes only with the default for an empty base, so a bare host gets
    // "/realtime/translations" directly.
    const std::vector<Case> cases = {
        {"", "wss://api.openai.com/v1/realtime/translations?model=gpt-realtime-translate"},
        {"http://127.0.0.1:8080/v1//", "ws://127.0.0.1:8080/v1/realtime/translations?model=gpt-realtime-translate"},
        {"https://proxy.example/openai/v1/?x=1&model=old", "wss://proxy.example/openai/v1/realtime/translations?model=gpt-realtime-translate"},
        {"HTTPS://h.example", "wss://h.example/realtime/translations?model=gpt-realtime-translate"},
        {"ws://h.example/", "ws://h.example/realtime/translations?model=gpt-realtime-translate"},
        {"wss://h.example/v1#frag", "wss://h.example/v1/realtime/translations?model=gpt-realtime-translate#frag"},
    };
    for (const auto& c : cases) {
        auto url = openai_endpoint_url(c.base);
        // A refused base has no value to dereference, so the test stops here instead of going on
        // to the comparison.
        ASSERT_TRUE(url) << c.base << ": " << url.error().display();
        EXPECT_EQ(*url, c.url) << c.base;
    }
}

TEST(OpenAiEndpointTest, UnusableBaseUrlsAreRefused) {
    auto ftp = openai_endpoint_url("ftp://files.example/v1");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error(), (ProviderError{K::Protocol, "unsupported OpenAI base URL scheme ftp"}));
    // The space in the host makes the URL unparseable, a different path from a well-formed URL
    // with a foreign scheme. Both end as Protocol errors.
    auto junk = openai_endpoint_url("http://exa mple/");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind, K::Protocol);
    EXPECT_THAT(junk.error().message, ::testing::StartsWith("invalid OpenAI base URL: "));
}

TEST(OpenAiEndpointTest, SessionUpdateCarriesNoiseReductionOnlyForMe) {
    // The whole text is compared, so key order counts too. For Them the noise_reduction key is
    // absent altogether, not null.
    EXPECT_EQ(*ClientEvent(openai_session_update(Channel::Me, Language::De)).to_json(),
              R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"},"noise_reduction":{"type":"near_field"}},"output":{"language":"de"}}}})");
    EXPECT_EQ(*ClientEvent(openai_session_update(Channel::Them, Language::Ja)).to_json(),
              R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"}},"output":{"language":"ja"}}}})");
}

TEST(OpenAiEndpointTest, SessionIdsAreShortRandomHex) {
    const std::string a = new_openai_session_id();
    // MatchesRegex must match the whole string, so this also fixes the length. Sentence ids are
    // built on this id by appending "-0", "-1" and so on.
    EXPECT_THAT(a, ::testing::MatchesRegex("openai-[0-9a-f]{8}"));
    EXPECT_NE(a, new_openai_session_id());
}

TEST(ProviderWsErrorTest, WebSocketErrorsKeepTheConnectorsClassification) {
    using E = net::WsError::Kind;
    // The response body becomes the detail after trimming: "  bad key \n" gives "HTTP 401: bad
    // key". With an empty body, as for 429 below, the colon goes as well.
    EXPECT_EQ(ProviderError::from_ws(net::WsError{E::http, "", 401, "  bad key \n"}),
              (ProviderError{K::Auth, "HTTP 401: bad key"}));
    EXPECT_EQ(ProviderError::from_ws(net::WsError{E::http, "", 429, ""}), (ProviderError{K::RateLimited, "HTTP 429"}));
    EXPECT_EQ(ProviderError::from_ws(net::WsError{E::http, "", 404, ""}).kind, K::Unsupported);
    // No detail is given here, so the text comes from the error kind alone.
    EXPECT_EQ(ProviderError::from_ws(net::WsError{E::reset, ""}),
              (ProviderError{K::Network, "connection reset without closing handshake"}));
    EXPECT_EQ(ProviderError::from_ws(net::WsError{E::invalid_url, "no host"}),
              (ProviderError{K::Protocol, "invalid endpoint URL: no host"}));
    EXPECT_EQ(ProviderError::from(WsFailure{WsFailure::Kind::Unsupported, "proxy"}),
              (ProviderError{K::Unsupported, "proxy"}));
}

// ---- connect against the fake service

TEST_F(OpenAiSessionTest, HandshakeOpensTheSession) {
    // Both extra messages are handshake noise. The rate limit notice comes before session.created
    // and must be skipped; the second session.created comes before session.updated and must not
    // replace the id "sess_42".
    Peer peer({.api_key = kKey,
               .session_id = "sess_42",
               .before_created = {Action::send(R"({"type":"rate_limits.updated","rate_limits":[]})")},
               .before_updated = {Action::send(R"({"type":"session.created","session":{"id":"again"}})")}});
    ProviderSessionConfig config;
    config.channel = Channel::Me;
    config.source = Language::Auto;
    config.target = Language::De;
    // A preset voice does not make the connect fail. It only leads to the warning checked at the
    // end.
    config.voice.value = VoiceChoice::Preset{"alloy"};
    auto session = connect(provider_for(peer), config);
    ASSERT_TRUE(session) << session.error().display();

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/realtime/translations?model=gpt-realtime-translate");
    ASSERT_NE(requests[0].header("authorization"), nullptr);
    EXPECT_EQ(*requests[0].header("authorization"), std::string("Bearer ") + kKey);
    // One update, although session.created arrived twice: the repeat must not trigger another.
    ASSERT_EQ(peer.session_updates().size(), 1u);
    EXPECT_EQ(peer.session_updates()[0], *ClientEvent(openai_session_update(Channel::Me, Language::De)).to_json());

    // Both events are already queued when connect returns, so they can be drained without further
    // pumping. Opened has to come first.
    auto first = drain(session->events);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], ProviderEvent(ProviderEvent::Opened{"sess_42"}));
    EXPECT_EQ(first[1],
              ProviderEvent(ProviderEvent::Warning{"openai does not support voice presets; using its adaptive voice"}));
}

TEST_F(OpenAiSessionTest, HandshakeOverTls) {
    Peer peer({.api_key = kKey, .session_id = "sess_tls", .tls = qx::testing::FakeWsServer::Tls::localhost});
    // Makes sure the peer really offers TLS; otherwise the test could pass over a plain
    // connection. The handshake succeeds because the fixture's SetUp made the process trust the
    // test CA.
    ASSERT_THAT(peer.base_url(), ::testing::StartsWith("https://"));
    auto session = connect(provider_for(peer));
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(drain(session->events).at(0), ProviderEvent(ProviderEvent::Opened{"sess_tls"}));
}

TEST_F(OpenAiSessionTest, RefusedBeforeConnecting) {
    struct Case {
        ProviderCredentials::Map creds;
        Language source;
        Language target;
        ProviderError error;
    };
    // No peer runs in this test, so each error must come from checks on the languages and
    // credentials. The message shows an automatic source as None and a chosen one as Some("en"). A
    // missing key is reported by its field name, a line break in the key counts as Auth, and the
    // base URL is trimmed before its scheme is examined.
    const std::vector<Case> cases = {
        {{{"apiKey", "k"}}, Language::Auto, Language::Th, {K::Unsupported, "openai cannot translate None into th"}},
        {{{"apiKey", "k"}}, Language::En, Language::En, {K::Unsupported, "openai cannot translate Some(\"en\") into en"}},
        {{}, Language::Auto, Language::En, {K::NotConfigured, "apiKey"}},
        {{{"apiKey", "sk-key\n"}, {"baseUrl", "http://127.0.0.1:9/v1"}}, Language::Auto, Language::En,
         {K::Auth, "the API key contains invalid characters"}},
        {{{"apiKey", "k"}, {"baseUrl", "  ftp://x/  "}}, Language::Auto, Language::En,
         {K::Protocol, "unsupported OpenAI base URL scheme ftp"}},
    };
    for (const auto& c : cases) {
        ProviderSessionConfig config;
        config.source = c.source;
        config.target = c.target;
        auto r = connect(provider(c.creds), config);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// Each case replaces one step of the handshake script and names the exact error that connect must
// return.
TEST_F(OpenAiSessionTest, HandshakeFailures) {
    struct Case {
        std::string name;
        Peer::Options options;
        ProviderError error;
    };
    const std::string bad_key =
        R"({"type":"error","error":{"type":"invalid_request_error","code":"invalid_api_key","message":"Incorrect API key"}})";
    std::vector<Case> cases;
    // The message is built as type/code: message, and the code invalid_api_key makes it Auth
    // although the type is invalid_request_error.
    cases.push_back({"error instead of created", {.instead_of_created = std::vector{Action::send(bad_key)}},
                     {K::Auth, "invalid_request_error/invalid_api_key: Incorrect API key"}});
    // A param is appended in brackets. A rejected output language counts as Unsupported, not as a
    // protocol fault.
    cases.push_back({"error answering the update",
                     {.instead_of_updated = std::vector{Action::send(
                          R"({"type":"error","error":{"type":"invalid_request_error","code":"invalid_value","message":"bad","param":"session.audio.output.language"}})")}},
                     {K::Unsupported, "invalid_request_error/invalid_value: bad (param session.audio.output.language)"}});
    cases.push_back({"close during the handshake", {.instead_of_created = std::vector{Action::close(1008, "policy violation")}},
                     {K::Protocol, "close code 1008: policy violation"}});
    // 1005 is the code WebSocket reserves for a close frame that carries none, so it never travels
    // on the wire.
    cases.push_back({"close without a code", {.instead_of_updated = std::vector{Action::close_without_code()}},
                     {K::Network, "close code 1005"}});
    cases.push_back({"dropped", {.instead_of_created = std::vector{Action::drop()}},
                     {K::Network, "connection closed during handshake"}});
    cases.push_back({"dropped answering the update", {.instead_of_updated = std::vector{Action::drop()}},
                     {K::Network, "connection closed during handshake"}});
    // The peer expects a key other than the one provider_for sends and refuses the upgrade. The
    // expected error stays empty because this case is compared separately, by kind and prefix.
    cases.push_back({"refused upgrade", {.api_key = "another key"}, {}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.options);
        auto r = connect(provider_for(peer));
        ASSERT_FALSE(r);
        if (c.name == "refused upgrade") {
            EXPECT_EQ(r.error().kind, K::Auth);
            EXPECT_THAT(r.error().message, ::testing::StartsWith("HTTP 401: "));
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST_F(OpenAiSessionTest, UnreadableHandshakeMessagesFail) {
    Peer peer({.instead_of_created = std::vector{Action::send("not json")}});
    // Bad JSON is fatal during the handshake, whereas in an open session it is only a warning.
    auto r = connect(provider_for(peer));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::Protocol);
    EXPECT_THAT(r.error().message, ::testing::StartsWith("unparseable handshake event: "));
}

TEST_F(OpenAiSessionTest, BinaryHandshakeMessagesAreReadAsText) {
    // The JSON arrives in a binary frame and must be parsed just like a text frame.
    Peer peer({.instead_of_created = std::vector{Action::binary(R"({"type":"session.created","session":{"id":"bin"}})")}});
    auto r = connect(provider_for(peer));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(drain(r->events).at(0), ProviderEvent(ProviderEvent::Opened{"bin"}));
}

TEST_F(OpenAiSessionTest, SilentServiceTimesOutAfterTenSeconds) {
    Peer peer({.instead_of_created = std::vector{Action::silent()}});
    auto pending = start_connect(provider_for(peer));
    // start_connect does not pump, so the request must first reach the peer in real time. A timer
    // armed after the clock had moved would count from the later time and spoil the sums below.
    ASSERT_TRUE(pump_until([&] { return peer.connection_done() || !peer.requests().empty(); }));
    pump_for(std::chrono::milliseconds(50));  // the upgrade completes on loopback
    advance(std::chrono::milliseconds(9900));
    // At 9.9 s the connect must still be waiting; the next 100 ms complete the ten seconds.
    EXPECT_FALSE(pending->done);
    advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(pump_until([&] { return pending->done; }));
    // A value means the coroutine did not throw. The timeout is inside that value, as an ordinary
    // error.
    ASSERT_TRUE(pending->value);
    ASSERT_FALSE(*pending->value);
    EXPECT_EQ(pending->value->error(), (ProviderError{K::Network, "handshake timed out"}));
}

}  // namespace
}  // namespace qx::providers::openai::testing
