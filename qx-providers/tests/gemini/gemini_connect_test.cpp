/*
 * Tests how a Gemini session is opened: first the plain rules for language codes, endpoint URL and
 * session id, then whole connects, most of them against a scripted Peer. Each inner list in
 * instead_of_setup_complete scripts the answer to one connection attempt, and an attempt without a
 * list gets the normal answer. The number of recorded setups therefore shows whether the provider
 * retried. Time is moved by hand, so the time-out test does not wait in real time.
 */
#include "qx/providers/gemini/gemini_connect.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "gemini_fixture.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::providers::gemini::testing {
namespace {

using namespace std::chrono_literals;
using K = ProviderError::Kind;
using L = Language;

// nullopt covers two cases: Auto, which names no particular language, and Yue, which is refused as
// a target further down.
TEST(GeminiProviderRulesTest, ServiceCodesOfTheLanguages) {
    EXPECT_EQ(gemini_language_code(L::Zh), "zh-Hans");
    EXPECT_EQ(gemini_language_code(L::Pt), "pt-BR");
    EXPECT_EQ(gemini_language_code(L::Yue), std::nullopt);
    EXPECT_EQ(gemini_language_code(L::Fil), "fil");
    EXPECT_EQ(gemini_language_code(L::Ja), "ja");
    EXPECT_EQ(gemini_language_code(L::Auto), std::nullopt);
}

TEST(GeminiProviderRulesTest, EndpointCarriesTheKeyFormEncoded) {
    struct Case {
        const char* base;
        const char* key;
        const char* url;  // nullptr: refused with `error`
        const char* error = "";
    };
    // An empty base selects the public service. Form encoding turns a space into + and escapes +
    // and /, so "a b+c/d" becomes "a+b%2Bc%2Fd". A base that already has a query gets the key
    // after &, an upper-case scheme is accepted and kept, and an empty key still yields "key=".
    const Case cases[] = {
        {"", "k1",
         "wss://generativelanguage.googleapis.com/ws/"
         "google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key=k1"},
        {"ws://127.0.0.1:9/live", "a b+c/d", "ws://127.0.0.1:9/live?key=a+b%2Bc%2Fd"},
        {"WSS://h.test/p?alt=1&x=y", "", "WSS://h.test/p?alt=1&x=y&key="},
        {"https://h.test/p", "k", nullptr, "protocol error: the Gemini endpoint must be ws:// or wss://"},
        {"not a url", "k", nullptr, "protocol error: invalid Gemini endpoint URL: "},
    };
    for (const auto& c : cases) {
        auto url = gemini_endpoint_url(c.base, c.key);
        if (c.url != nullptr) {
            ASSERT_TRUE(url) << c.base << ": " << url.error().display();
            EXPECT_EQ(*url, c.url);
        } else {
            ASSERT_FALSE(url) << c.base;
            EXPECT_EQ(url.error().kind, K::Protocol);
            // Only the start is compared, which leaves room for details after "invalid Gemini
            // endpoint URL: ".
            EXPECT_THAT(url.error().display(), ::testing::StartsWith(c.error));
        }
    }
}

TEST(GeminiProviderRulesTest, SessionIdentifier) {
    const std::string id = new_gemini_session_id();
    // MatchesRegex has to match the whole string, so the id is exactly 15 characters: the seven of
    // "gemini-" and eight lower-case hex digits.
    EXPECT_THAT(id, ::testing::MatchesRegex("gemini-[0-9a-f]{8}"));
    EXPECT_NE(id, new_gemini_session_id());
}

using GeminiConnectTest = GeminiTest;

// No Peer exists in this test, so the refusals have to come from checks on the configuration
// alone. An Auto source appears as None in the message, a named one as Some with its code.
TEST_F(GeminiConnectTest, RefusesBeforeConnecting) {
    ProviderSessionConfig yue;
    yue.source = L::Auto;
    yue.target = L::Yue;
    auto r = connect(provider({{"apiKey", "k"}}), yue);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ProviderError{K::Unsupported, "gemini cannot translate None into yue"}));

    ProviderSessionConfig same;
    same.source = L::En;
    same.target = L::En;
    r = connect(provider({{"apiKey", "k"}}), same);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "gemini cannot translate Some(\"en\") into en");

    r = connect(provider({{"baseUrl", "ws://127.0.0.1:1/"}}));
    ASSERT_FALSE(r);
    // For a missing setting the message is just the name of that setting.
    EXPECT_EQ(r.error(), (ProviderError{K::NotConfigured, "apiKey"}));

    // The padded address gets the scheme error and not the invalid URL one, so the surrounding
    // spaces do not stop it from being parsed.
    r = connect(provider({{"apiKey", "k"}, {"baseUrl", " https://h.test/x "}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ProviderError{K::Protocol, "the Gemini endpoint must be ws:// or wss://"}));
}

TEST_F(GeminiConnectTest, OpensWithTheExtendedSetupAndStartsTheSession) {
    qx::testing::LogCapture logs;
    Peer peer({.api_key = kKey});
    ProviderSessionConfig config;
    config.channel = Channel::Me;
    config.source = L::Pt;
    config.target = L::Zh;
    // The spaces and the newline around the address must not prevent the connection.
    auto s = connect(provider({{"apiKey", kKey}, {"baseUrl", "  " + peer.url() + "\n"}}), config);
    ASSERT_TRUE(s) << s.error().display();
    auto first = drain(s->events);
    // Opened is the only event, since an accepted extended setup gives no cause for a warning.
    ASSERT_EQ(first.size(), 1U);
    EXPECT_TRUE(first[0].is<ProviderEvent::Opened>());

    ASSERT_EQ(peer.setups().size(), 1U);
    auto setup = nlohmann::json::parse(peer.setups()[0])["setup"];
    // The source and target languages travel separately: Zh sets the translation target, while Pt
    // becomes a language hint for the input transcription.
    EXPECT_EQ(setup["generationConfig"]["translationConfig"],
              nlohmann::json({{"targetLanguageCode", "zh-Hans"}, {"echoTargetLanguage", true}}));
    EXPECT_EQ(setup["inputAudioTranscription"], nlohmann::json({{"languageCodes", {"pt-BR"}}}));
    EXPECT_EQ(setup["sessionResumption"], nlohmann::json::object());
    EXPECT_EQ(peer.requests()[0].target, "/ws/live?key=AIza+test%2Bkey");

    const auto opened = logs.find("session opened");
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].target, "qx_providers::gemini");
    EXPECT_EQ(*opened[0].field("stream"), "me");
    EXPECT_EQ(*opened[0].field("target"), "zh-Hans");
    // Neither the key nor the endpoint that carries it is logged.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find("AIza"), std::string::npos);
        // Form encoding leaves the letters "AIza" unchanged, so this search finds the key both in
        // its raw form and inside an endpoint URL.
        for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find("AIza"), std::string::npos) << name;
    }
}

TEST_F(GeminiConnectTest, RejectedExtendedSetupIsRetriedOnceWithTheMinimalOne) {
    qx::testing::LogCapture logs;
    // Only the first attempt is scripted to fail; the second one gets the normal setupComplete.
    Peer peer({.instead_of_setup_complete = {{Action::close(1007, "sessionResumption is not supported")}}});
    ProviderSessionConfig config;
    config.source = L::Zh;
    config.target = L::En;
    config.voice.value = VoiceChoice::Preset{"alloy"};
    auto s = connect(provider_for(peer), config);
    ASSERT_TRUE(s) << s.error().display();
    const auto events = drain(s->events);
    const std::string first_error = ProviderError::from_close(1007, "sessionResumption is not supported").display();
    // Opened comes before the warnings although the rejection happened earlier. The lost
    // resumption is reported next, and the unsupported voice preset last.
    ASSERT_EQ(events.size(), 3U);
    EXPECT_TRUE(events[0].is<ProviderEvent::Opened>());
    EXPECT_EQ(events[1], ProviderEvent(ProviderEvent::Warning{
                             "gemini rejected session resumption (" + first_error +
                             "); connection resets will end the session"}));
    EXPECT_EQ(events[2],
              ProviderEvent(ProviderEvent::Warning{"gemini does not support voice presets; using its replicated voice"}));

    const auto setups = peer.setups();
    ASSERT_EQ(setups.size(), 2U);
    // The minimal setup leaves out resumption and context compression. It also drops the language
    // hint: the source is Zh, yet inputAudioTranscription is an empty object.
    auto minimal = nlohmann::json::parse(setups[1])["setup"];
    EXPECT_FALSE(minimal.contains("sessionResumption"));
    EXPECT_FALSE(minimal.contains("contextWindowCompression"));
    EXPECT_EQ(minimal["inputAudioTranscription"], nlohmann::json::object());
    const auto warned = logs.find("extended setup rejected; retrying minimal setup");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(*warned[0].field("error"), first_error);
}

TEST_F(GeminiConnectTest, NoRetryForTheKeyOrTheQuota) {
    struct Case {
        Peer::Options options;
        K kind;
    };
    // A smaller setup cannot cure a wrong key or a used-up quota, so each peer must see one setup
    // only. The quota case is recognised although it arrives as a close with code 1011. The table
    // is not const because the options are moved into each Peer.
    Case cases[] = {
        {{.api_key = "another key"}, K::Auth},
        {{.instead_of_setup_complete = {{Action::close(1011, "Resource exhausted: quota exceeded")}}}, K::RateLimited},
    };
    for (auto& c : cases) {
        Peer peer(std::move(c.options));
        auto s = connect(provider_for(peer));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, c.kind) << s.error().display();
        EXPECT_EQ(peer.setups().size(), 1U);
    }
}

// The first attempt is closed with 1007 and the second is dropped. The returned error describes
// the drop, so the reason for the first rejection does not reach the caller here.
TEST_F(GeminiConnectTest, TheSecondFailureIsTheResult) {
    Peer peer({.instead_of_setup_complete = {{Action::close(1007, "bad setup")}, {Action::drop()}}});
    auto s = connect(provider_for(peer));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), (ProviderError{K::Network, "connection closed during setup"}));
    EXPECT_EQ(peer.setups().size(), 2U);
}

TEST_F(GeminiConnectTest, SetupCompleteMustComeWithinTenSeconds) {
    // Other messages before setupComplete are dropped.
    Peer slow({.instead_of_setup_complete = {{Action::send(R"({"serverContent":{"turnComplete":true}})"),
                                              Action::send(R"({"setupComplete":{"x":1}})")}}});
    auto ok = connect(provider_for(slow));
    ASSERT_TRUE(ok) << ok.error().display();

    // A service that never answers: no retry after the time-out.
    Peer silent({.instead_of_setup_complete = {{Action::silent()}}});
    auto pending = start_connect(provider_for(silent));
    // The setup has to reach the peer before the clock is moved, so that the connect is already
    // waiting for its answer.
    pump_until([&] { return silent.setups().size() == 1; });
    // At 9999 ms the connect is still pending, and one more millisecond reaches the limit of 10
    // seconds exactly.
    advance(9999ms);
    EXPECT_FALSE(pending->done);
    advance(1ms);
    pump_until([&] { return pending->done; });
    // value has two layers: the outer one says that a result has arrived, the inner one that this
    // result is an error.
    ASSERT_TRUE(pending->value && !*pending->value);
    EXPECT_EQ((*pending->value).error(), (ProviderError{K::Network, "setup timed out"}));
    EXPECT_EQ(silent.setups().size(), 1U);
}

TEST_F(GeminiConnectTest, UnreadableSetupAnswer) {
    // The first answer is broken JSON; the second is valid JSON but an array where an object is
    // needed. Both attempts fail, and the second answer too counts as unparseable.
    Peer peer({.instead_of_setup_complete = {{Action::send("{oops")}, {Action::send("[1]")}}});
    auto s = connect(provider_for(peer));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, K::Protocol);
    EXPECT_THAT(s.error().message, ::testing::StartsWith("unparseable setup response: "));
    EXPECT_EQ(peer.setups().size(), 2U);  // rejected setup: the minimal one was tried too
}

}  // namespace
}  // namespace qx::providers::gemini::testing
