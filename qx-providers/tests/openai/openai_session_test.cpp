/*
 * Tests an open session from both ends: audio and control requests go in through its queues, and
 * the results are read from its event queue and from what the scripted peer recorded. Most tests
 * open a session, feed one side, pump until the expected events or messages are there, and finish
 * with End and a wait for Closed. Two kinds of time are at work. Pumping spends real time on
 * socket traffic, while advance moves the virtual clock behind the silence, sentence and drain
 * timers.
 */
#include "qx/providers/openai/openai_session.hpp"

#include <gmock/gmock.h>

#include "openai_fixture.hpp"
#include "qx/base64.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::providers::openai::testing {
namespace {

using namespace std::chrono_literals;
using K = ProviderError::Kind;
using Bytes = std::vector<std::uint8_t>;

// `n` bytes of a recognisable pattern (never zero), starting at `from`.
Bytes pattern(std::size_t n, std::size_t from = 0) {
    Bytes b(n);
    // Values run from 1 to 200 and repeat, so zero padding can be told from data. `from` continues
    // an earlier run: pattern(10800, 9000) follows on from pattern(9000).
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(1 + (from + i) % 200);
    return b;
}

std::string delta(std::string_view type, std::string_view text) {
    // The text is inserted without JSON escaping, so it must hold no quotes, backslashes or
    // control characters. Doubled braces are how fmt writes a literal brace.
    return fmt::format(R"({{"type":"{}","delta":"{}"}})", type, text);
}

TEST(OpenAiChunkTest, PadToChunk) {
    // Padding rounds up to whole chunks, and nothing stays nothing: an empty buffer must not turn
    // into a chunk of silence.
    EXPECT_TRUE(pad_to_chunk({}).empty());
    EXPECT_EQ(pad_to_chunk(Bytes(kChunkBytes, 1)).size(), kChunkBytes);
    // Half a chunk: 4800 data bytes are kept in front and 4800 zeros follow, 9600 in all.
    auto padded = pad_to_chunk(pattern(4800));
    ASSERT_EQ(padded.size(), kChunkBytes);
    EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 4800), pattern(4800));
    EXPECT_EQ(Bytes(padded.begin() + 4800, padded.end()), Bytes(4800, 0));
    // One byte too many costs a whole further chunk.
    EXPECT_EQ(pad_to_chunk(Bytes(kChunkBytes + 1, 1)).size(), 2 * kChunkBytes);
}

// Adds helpers for a session that is past its handshake. Opened is taken out of the queue by
// `open`, so the event lists in the tests start with what the session itself produces.
class OpenAiLiveSessionTest : public OpenAiSessionTest {
protected:
    // Opens a session against `peer` and takes its Opened event.
    ProviderSession open(Peer& peer, bool speech = true) {
        ProviderSessionConfig config;
        config.target = Language::En;
        config.speech_wanted = speech;
        auto s = connect(provider_for(peer), config);
        // ASSERT macros return without a value, so they cannot be used in a function that returns
        // a session.
        EXPECT_TRUE(s) << s.error().display();
        auto first = s->events.try_recv();  // queued by the connect, before any session event
        EXPECT_TRUE(first && first->is<ProviderEvent::Opened>());
        return std::move(*s);
    }

    // A failed assertion leaves only this helper; the calling test runs on.
    void send_audio(ProviderSession& s, Bytes bytes) { ASSERT_TRUE(s.audio.try_send(std::move(bytes))); }
    void send_control(ProviderSession& s, ProviderControl c) { ASSERT_TRUE(s.control.try_send(std::move(c))); }

    // Waits until the peer has `n` appends, then checks that no more follow at once.
    void expect_appends(const Peer& peer, std::size_t n) {
        // The result of the wait is not checked, because the comparison below reports too few as
        // well as too many. With n = 0 the wait ends at once and the 10 ms pump does the checking.
        pump_until([&] { return peer.appends().size() >= n; });
        pump_for(10ms);
        EXPECT_EQ(peer.appends().size(), n);
    }
};

TEST_F(OpenAiLiveSessionTest, AudioGoesUpInChunksOfExactly200Ms) {
    Peer peer;
    auto s = open(peer);
    // 9000 bytes are less than one chunk of 9600, so they wait.
    send_audio(s, pattern(9000));
    expect_appends(peer, 0);
    // 9000 + 10800 = 19800 bytes make two chunks of 9600 and leave 600 pending.
    send_audio(s, pattern(10800, 9000));
    expect_appends(peer, 2);
    send_audio(s, pattern(1000, 19800));
    expect_appends(peer, 2);
    const auto appends = peer.appends();
    EXPECT_EQ(appends[0], pattern(9600));
    EXPECT_EQ(appends[1], pattern(9600, 9600));
    // 600 + 1000 bytes are pending; the finish sends them padded, then session.close.
    send_control(s, ProviderControl::End{});
    auto events = collect_until_closed(s.events);
    const auto all = peer.appends();
    ASSERT_EQ(all.size(), 3u);
    // The remainder starts at byte 19200. Its 1600 bytes are followed by 8000 zeros to fill the
    // chunk.
    Bytes last = pattern(1600, 19200);
    last.resize(kChunkBytes, 0);
    EXPECT_EQ(all[2], last);
    EXPECT_EQ(peer.closes(), 1u);
    EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{"closed"}));
    // The Closed event can come before the peer has read the close frame, so this needs its own
    // wait.
    ASSERT_TRUE(pump_until([&] { return peer.client_close().has_value(); }));
    EXPECT_EQ(peer.client_close()->code, 1000);
    EXPECT_EQ(peer.client_close()->reason, "client closed");
}

TEST_F(OpenAiLiveSessionTest, EndOfUtterancePadsAndThenFeedsSilenceForThreeSeconds) {
    Peer peer;
    auto s = open(peer);
    // The odd last byte is not sent: the expected chunk has 4800 pattern bytes and then zeros.
    // Audio and the mark use separate queues, yet audio queued before the Flush must be part of
    // the padded chunk.
    send_audio(s, pattern(4801));
    send_control(s, ProviderControl::Flush{});
    expect_appends(peer, 1);
    Bytes first = pattern(4800);
    first.resize(kChunkBytes, 0);
    EXPECT_EQ(peer.appends()[0], first);

    // The first silence is due 250 ms after the mark, the later ones 200 ms apart. Each limit is
    // tested 1 ms before it and exactly on it.
    advance(249ms);
    expect_appends(peer, 1);
    advance(1ms);  // 250 ms after the mark
    expect_appends(peer, 2);
    EXPECT_EQ(peer.appends()[1], Bytes(kChunkBytes, 0));
    advance(199ms);
    expect_appends(peer, 2);
    advance(1ms);  // 450 ms
    expect_appends(peer, 3);
    // Silence every 200 ms: 250, 450, ..., 2850 ms; none at 3050.
    for (int i = 0; i < 12; ++i) advance(200ms);
    // One padded chunk plus 14 silences, since (2850 - 250) / 200 + 1 = 14.
    expect_appends(peer, 15);
    advance(1s);
    expect_appends(peer, 15);
    send_control(s, ProviderControl::End{});
    collect_until_closed(s.events);
    EXPECT_EQ(peer.appends().size(), 15u);  // nothing was pending at the finish
}

TEST_F(OpenAiLiveSessionTest, AudioDuringTheTailPostponesTheSilence) {
    Peer peer;
    auto s = open(peer);
    send_control(s, ProviderControl::Flush{});  // nothing pending: no padded append
    advance(250ms);
    expect_appends(peer, 1);                    // the first silence
    advance(750ms);                             // silences at 450, 650, 850; now 1000 ms
    expect_appends(peer, 4);
    // A full chunk goes up at once without padding. It also cancels the silence that was due at
    // 1050 ms.
    send_audio(s, pattern(9600));               // real audio at 1000 ms
    expect_appends(peer, 5);
    advance(249ms);
    expect_appends(peer, 5);
    advance(1ms);                               // 250 ms after the audio
    expect_appends(peer, 6);
    // Eight more silences, from 1450 to 2850 ms, bring 6 to 14. The audio shifts the rhythm but
    // does not extend the tail, which still ends three seconds after the mark.
    advance(1600ms);                            // 1450, ..., 2850 ms; then the tail is over
    expect_appends(peer, 14);
    advance(1s);
    expect_appends(peer, 14);
}

TEST_F(OpenAiLiveSessionTest, TranscriptsArePairedIntoSentencesAndFinals) {
    Peer peer;
    // Each transcript holds one finished sentence and the start of another. The finished part is
    // reported as stable under the first id, the rest as unstable under the next.
    peer.after_handshake({Action::send(delta("session.input_transcript.delta", "Hallo Welt. Wie")),
                          Action::send(delta("session.output_transcript.delta", "Hello world. How")),
                          Action::send(delta("session.output_audio.delta", base64::encode(std::string("\x01\x02\x03\x04", 4))))});
    auto s = open(peer);
    auto events = collect_until(s.events, [](const auto& evs) { return evs.size() >= 6; });
    const std::string id0 = std::get<ProviderEvent::SourceText>(events.at(0).value).item_id;
    // Cuts off the two characters "-0" to get the session's own id, from which the second sentence
    // id is built.
    const std::string prefix = id0.substr(0, id0.size() - 2);
    EXPECT_THAT(prefix, ::testing::MatchesRegex("openai-[0-9a-f]{8}"));
    const std::string id1 = prefix + "-1";
    // Final follows as soon as both halves of the first sentence are stable. The audio comes after
    // "How" has opened the second sentence, so it carries that id.
    std::vector<ProviderEvent> expected = {
        ProviderEvent::SourceText{id0, "Hallo Welt.", std::nullopt, Language::Auto, true},
        ProviderEvent::SourceText{id1, "Wie", std::nullopt, Language::Auto, false},
        ProviderEvent::TargetText{id0, "Hello world.", std::nullopt, true},
        ProviderEvent::Final{id0},
        ProviderEvent::TargetText{id1, "How", std::nullopt, false},
        ProviderEvent::Audio{id1, Bytes{1, 2, 3, 4}},
    };
    EXPECT_EQ(events, expected);

    // The pending halves close 2.5 s after their last fragment and pair up.
    advance(2500ms);
    auto later = collect_until(s.events, [](const auto& evs) { return evs.size() >= 3; });
    // Closing repeats the same text with the stable flag set; no new text is added.
    EXPECT_EQ(later, (std::vector<ProviderEvent>{ProviderEvent::SourceText{id1, "Wie", std::nullopt, Language::Auto, true},
                                                 ProviderEvent::TargetText{id1, "How", std::nullopt, true},
                                                 ProviderEvent::Final{id1}}));
}

TEST_F(OpenAiLiveSessionTest, OrderlyFinishDeliversTheLastPiecesThenClosed) {
    // Created before the session so that it catches the session's log lines from the start.
    qx::testing::LogCapture logs;
    Peer peer;
    peer.after_handshake({Action::send(delta("session.input_transcript.delta", "Guten")),
                          Action::send(delta("session.output_transcript.delta", "Good"))});
    auto s = open(peer);
    // Both fragments must have arrived before End is sent, or the finish could overtake them.
    collect_until(s.events, [](const auto& evs) { return evs.size() >= 2; });
    send_control(s, ProviderControl::End{});
    auto events = collect_until_closed(s.events);
    // The clock never moves here, so it is the finish, not the 2.5 s timer, that makes both halves
    // stable and pairs them.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(std::get<ProviderEvent::SourceText>(events[0].value).stable);
    EXPECT_TRUE(std::get<ProviderEvent::TargetText>(events[1].value).stable);
    EXPECT_TRUE(events[2].is<ProviderEvent::Final>());
    EXPECT_EQ(events[3], ProviderEvent(ProviderEvent::Closed{"closed"}));
    EXPECT_EQ(peer.closes(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::info, "qx_providers::openai::session", "session closed"));
}

TEST_F(OpenAiLiveSessionTest, DroppingTheAudioQueueFinishesLikeAFinishRequest) {
    Peer peer;
    auto s = open(peer);
    // With the sending side gone no more audio can come, which counts as End. Nothing was pending,
    // so no padded chunk goes up.
    s.audio.reset();
    auto events = collect_until_closed(s.events);
    EXPECT_EQ(events, (std::vector<ProviderEvent>{ProviderEvent::Closed{"closed"}}));
    EXPECT_TRUE(peer.appends().empty());
    EXPECT_EQ(peer.closes(), 1u);
}

TEST_F(OpenAiLiveSessionTest, NoSessionClosedWithinTheDrainWindowStillEndsNormally) {
    qx::testing::LogCapture logs;
    // This peer receives session.close but never answers with session.closed.
    Peer peer({.answer_close = false});
    auto s = open(peer);
    send_control(s, ProviderControl::End{});
    // The request must have reached the peer, and the driver needs a moment to start its drain
    // timer, before the clock may move. The window is 1500 ms, tested at 1499 and 1500.
    ASSERT_TRUE(pump_until([&] { return peer.closes() == 1; }));
    pump_for(10ms);
    advance(1499ms);
    EXPECT_TRUE(drain(s.events).empty());
    advance(1ms);
    auto events = collect_until_closed(s.events);
    // A missing answer is only logged; the caller sees the same end as after an orderly finish.
    EXPECT_EQ(events, (std::vector<ProviderEvent>{ProviderEvent::Closed{"closed"}}));
    EXPECT_FALSE(logs.find("no session.closed within the drain window").empty());
}

TEST_F(OpenAiLiveSessionTest, TheServiceClosingTheSessionIsAnError) {
    qx::testing::LogCapture logs;
    Peer peer;
    // session.closed comes here without a request from the client, which makes it an error. The
    // open "Bye" is still completed first: unstable, stable, then Final even though no source half
    // exists.
    peer.after_handshake({Action::send(delta("session.output_transcript.delta", "Bye")),
                          Action::send(R"({"type":"session.closed"})")});
    auto s = open(peer);
    auto events = collect_until_closed(s.events);
    const ProviderError ended{K::SessionEnded, "the server closed the session"};
    ASSERT_EQ(events.size(), 5u);
    EXPECT_FALSE(std::get<ProviderEvent::TargetText>(events[0].value).stable);
    EXPECT_TRUE(std::get<ProviderEvent::TargetText>(events[1].value).stable);
    EXPECT_TRUE(events[2].is<ProviderEvent::Final>());
    EXPECT_EQ(events[3], ProviderEvent(ProviderEvent::Error{ended}));
    // Closed repeats the error text as its reason, so a reader of that event alone still learns
    // the cause.
    EXPECT_EQ(events[4], ProviderEvent(ProviderEvent::Closed{ended.display()}));
    const auto warned = logs.find("session ended with an error");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::warn);
    EXPECT_EQ(warned[0].target, "qx_providers::openai::session");
    ASSERT_NE(warned[0].field("error"), nullptr);
    EXPECT_EQ(*warned[0].field("error"), ended.display());
    EXPECT_EQ(*warned[0].field("provider"), "openai");
    // An end by error logs the warning instead of the ordinary closing line, never both.
    EXPECT_TRUE(logs.find("session closed").empty());
}

TEST_F(OpenAiLiveSessionTest, EndsOfTheConnection) {
    struct Case {
        std::string name;
        std::vector<Action> actions;
        std::vector<ProviderEvent> expected;
    };
    const ProviderError rate{K::RateLimited, "rate_limit_error/rate_limit_exceeded: slow down"};
    const std::string rate_error =
        R"({"type":"error","error":{"type":"rate_limit_error","code":"rate_limit_exceeded","message":"slow down"}})";
    // Each abnormal end has the same shape: the Error, then Closed with the error's text.
    const auto closing = [](const ProviderError& e) {
        return std::vector<ProviderEvent>{ProviderEvent::Error{e}, ProviderEvent::Closed{e.display()}};
    };
    std::vector<Case> cases;
    cases.push_back({"close", {Action::close(1011, "internal error")},
                     closing(ProviderError::from_close(1011, "internal error"))});
    cases.push_back({"close without code", {Action::close_without_code()}, closing(ProviderError::from_close(1005, ""))});
    // A lost connection has no close frame and is reported as 1006, a code reserved for exactly
    // that.
    cases.push_back({"drop", {Action::drop()}, closing(ProviderError::from_close(1006, "connection lost"))});
    {
        // An error message from the service is first passed on as a warning. If the connection
        // then ends, that error is given as the cause, even when the close code is a normal 1000.
        auto expected = std::vector<ProviderEvent>{ProviderEvent::Warning{"openai error: " + rate.display()}};
        for (auto& e : closing(rate)) expected.push_back(e);
        cases.push_back({"error then close", {Action::send(rate_error), Action::close(1000, "")}, expected});
        cases.push_back({"error then drop", {Action::send(rate_error), Action::drop()}, expected});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        // Set before the session is opened, so the script is in place when the handshake
        // completes.
        peer.after_handshake(c.actions);
        auto s = open(peer);
        EXPECT_EQ(collect_until_closed(s.events), c.expected);
    }
}

TEST_F(OpenAiLiveSessionTest, NoticesAreWarningsAndTheSessionGoesOn) {
    Peer peer;
    // Six messages give five events. The binary frame that is not UTF-8 and the unknown
    // response.done give none, while the audio message gives two, one for its format and one for
    // its base64.
    peer.after_handshake(
        {Action::send("{not json"),
         Action::send(R"({"type":"error","error":{"type":"invalid_request_error","message":"odd"}})"),
         Action::binary("\xff\xfe"),
         Action::binary(delta("session.output_transcript.delta", "Hi")),
         Action::send(R"({"type":"session.output_audio.delta","delta":"AAA","format":"PCM16"})"),
         Action::send(R"({"type":"response.done"})")});
    auto s = open(peer, /*speech=*/true);
    auto events = collect_until(s.events, [](const auto& evs) { return evs.size() >= 5; });
    ASSERT_EQ(events.size(), 5u);
    EXPECT_THAT(std::get<ProviderEvent::Warning>(events[0].value).message,
                ::testing::StartsWith("openai sent an unparseable event: "));
    // Without a code the text has only the type, and "protocol error: " is put in front as the
    // kind.
    EXPECT_EQ(events[1], ProviderEvent(ProviderEvent::Warning{
                             "openai error: protocol error: invalid_request_error: odd"}));
    EXPECT_EQ(std::get<ProviderEvent::TargetText>(events[2].value).text, "Hi");
    EXPECT_THAT(std::get<ProviderEvent::Warning>(events[3].value).message, ::testing::StartsWith("openai audio format"));
    EXPECT_THAT(std::get<ProviderEvent::Warning>(events[4].value).message,
                ::testing::StartsWith("openai audio delta is not valid base64: "));
    send_control(s, ProviderControl::UpdateGlossary{});  // ignored
    send_control(s, ProviderControl::End{});
    auto rest = collect_until_closed(s.events);
    // Only the last event is compared, because the finish also completes the open "Hi". The
    // earlier error notice does not colour the reason: a finish asked for by the client still ends
    // as "closed".
    EXPECT_EQ(rest.back(), ProviderEvent(ProviderEvent::Closed{"closed"}));
}

TEST_F(OpenAiLiveSessionTest, WithoutSpeechOutputNoAudioIsPassedOn) {
    Peer peer;
    // The format is checked even when speech is not wanted, but two messages with the same rate
    // give one warning. The transcript comes last, so its arrival shows that both audio messages
    // have been dealt with.
    peer.after_handshake({Action::send(R"({"type":"session.output_audio.delta","delta":"AQI=","sample_rate":16000})"),
                          Action::send(R"({"type":"session.output_audio.delta","delta":"AQI=","sample_rate":16000})"),
                          Action::send(delta("session.output_transcript.delta", "x"))});
    auto s = open(peer, /*speech=*/false);
    auto events = collect_until(s.events, [](const auto& evs) { return evs.size() >= 2; });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].is<ProviderEvent::Warning>());  // the format warning, once
    EXPECT_TRUE(events[1].is<ProviderEvent::TargetText>());
}

TEST_F(OpenAiLiveSessionTest, DroppingTheEventReceiverEndsTheSessionWithoutFinalEvents) {
    qx::testing::LogCapture logs;
    Peer peer;
    auto s = open(peer);
    { auto gone = std::move(s.events); }
    send_audio(s, pattern(9600));  // wakes the driver through the service's side
    peer.push({Action::send(delta("session.output_transcript.delta", "late"))});
    // With no receiver left there is no event to wait for, so the log and the peer's record are
    // the only signs of the end.
    ASSERT_TRUE(pump_until([&] { return !logs.find("stream handle dropped").empty(); }));
    ASSERT_TRUE(pump_until([&] { return peer.client_close().has_value(); }));
    EXPECT_TRUE(logs.find("session closed").empty());
    // The session's end came before its finish: "session.close" still went out first.
    EXPECT_EQ(peer.closes(), 1U);
}

TEST_F(OpenAiLiveSessionTest, DroppingTheEventReceiverEndsAnIdleSessionAtOnce) {
    qx::testing::LogCapture logs;
    Peer peer;
    auto s = open(peer);
    { auto gone = std::move(s.events); }
    // Nothing comes from the engine or the service: the driver sees the receiver go.
    ASSERT_TRUE(pump_until([&] { return !logs.find("stream handle dropped").empty(); }));
    // Neither traffic nor virtual time is needed: losing the receiver must wake the driver by
    // itself.
    ASSERT_TRUE(pump_until([&] { return peer.client_close().has_value(); }));
    EXPECT_TRUE(logs.find("session closed").empty());
}

TEST_F(OpenAiLiveSessionTest, TheKeyAppearsInNoLogLineAndNoEvent) {
    qx::testing::LogCapture logs;
    std::vector<ProviderEvent> events;
    {
        // The refusal quotes the key on purpose. The returned error may carry it, but the log
        // lines checked below must not.
        Peer peer({.refuse_status = 401, .refuse_body = std::string("bad key ") + kKey});
        auto r = connect(provider_for(peer));
        ASSERT_FALSE(r);
        // The service's own answer may quote the key; the error then carries what it said.
    }
    {
        Peer peer;
        peer.after_handshake({Action::send(
            R"({"type":"error","error":{"type":"invalid_request_error","code":"invalid_api_key","message":"bad"}})")});
        ProviderSessionConfig config;
        // One glossary entry is enough to cause the log line about ignored glossary and context,
        // which is counted at the end.
        config.glossary.push_back(GlossaryPair{"a", std::nullopt});
        auto s = connect(provider_for(peer), config);
        ASSERT_TRUE(s);
        send_control(*s, ProviderControl::End{});
        events = collect_until_closed(s->events);
    }
    // Without any lines the loop below would pass without checking anything.
    ASSERT_FALSE(logs.lines().empty());
    for (const auto& line : logs.lines()) {
        EXPECT_THAT(line.message, ::testing::Not(::testing::HasSubstr(kKey)));
        for (const auto& [name, value] : line.fields) {
            EXPECT_THAT(value, ::testing::Not(::testing::HasSubstr(kKey))) << name;
            // The base URL contains the peer's loopback address, so this also keeps the endpoint
            // out of the log fields.
            EXPECT_THAT(value, ::testing::Not(::testing::HasSubstr("127.0.0.1"))) << name;
        }
    }
    for (const auto& e : events) {
        if (auto* w = std::get_if<ProviderEvent::Warning>(&e.value)) {
            EXPECT_THAT(w->message, ::testing::Not(::testing::HasSubstr(kKey)));
        }
        if (auto* c = std::get_if<ProviderEvent::Closed>(&e.value)) {
            EXPECT_THAT(c->reason, ::testing::Not(::testing::HasSubstr(kKey)));
        }
    }
    const auto opened = logs.find("session opened");
    // Two connects ran, but the refused one must not log an opening.
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_NE(opened[0].field("stream"), nullptr);
    // The config sets neither channel nor target, so these are the defaults.
    EXPECT_EQ(*opened[0].field("stream"), "them");
    EXPECT_EQ(*opened[0].field("target"), "en");
    EXPECT_EQ(logs.find("glossary/context ignored (unsupported)").size(), 1u);
}

}  // namespace
}  // namespace qx::providers::openai::testing
