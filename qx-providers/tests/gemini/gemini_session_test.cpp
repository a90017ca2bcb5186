/*
 * Exercises the language, time and sample-rate parsing rules, then a whole Gemini session against
 * a scripted service. Audio and control go into the session's queues, the peer records what
 * reaches it per connection, and its scripted answers come back as events. Limits run on a virtual
 * clock, so a test first pumps until the session has reached a state and then advances to one
 * millisecond before a limit and onto it. Scripts are pushed before the client input they answer.
 * Reading events also removes them, so each check sees just what came since the previous one.
 */
#include "qx/providers/gemini/gemini_session.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "gemini_fixture.hpp"
#include "qx/base64.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::providers::gemini::testing {
namespace {

using namespace std::chrono_literals;
using K = ProviderError::Kind;
using L = Language;

TEST(GeminiDriverRulesTest, ServiceLanguageCodes) {
    struct Case {
        const char* code;
        std::optional<L> lang;
    };
    // Case and surrounding whitespace do not matter, and an unsupported code gives no language.
    // Only some forms with HK mean Cantonese: "zh-HK" is Yue, but "zh-Hant-HK" and "zh_HK" stay
    // Zh. The underscore is no general substitute for the hyphen either: "ja_JP" is still Ja,
    // while "yue_HK" gives nothing.
    const Case cases[] = {
        {"zh-HK", L::Yue},   {"ZH", L::Zh},          {"in-ID", L::Id},      {"yue_HK", std::nullopt},
        {"tl", std::nullopt}, {" en-US\n", L::En},   {"zh-TW", L::Zh},      {"zh-Hant-HK", L::Zh},
        {"pt-BR", L::Pt},     {"cmn-Hans-CN", L::Zh}, {"yue", L::Yue},      {"Yue-Hant-HK", L::Yue},
        {"zh-yue", L::Yue},   {"ja_JP", L::Ja},       {"it", L::It},        {"uk", std::nullopt},
        {"", std::nullopt},   {"zh_HK", L::Zh},
    };
    // The quotes in the failure text make an empty code or one with spaces and a newline visible.
    for (const auto& c : cases) EXPECT_EQ(gemini_service_language(c.code), c.lang) << '"' << c.code << '"';
}

TEST(GeminiDriverRulesTest, TimeLeftAndMimeRate) {
    // The value is a number of seconds with a directly attached "s", cut down to whole
    // milliseconds: "0.0019s" is 1.9 ms and gives 1. Zero is a valid answer and differs from no
    // answer. "1e30s" would be 1e33 ms, which does not fit in 64 bits, and "infs" and "nans" must
    // not pass as numbers although many float parsers accept those words.
    const std::pair<const char*, std::optional<std::uint64_t>> times[] = {
        {"12.5s", 12500}, {" 3s\n", 3000}, {"0.0019s", 1}, {"+2s", 2000}, {"0s", 0},
        {"-1s", std::nullopt}, {"abcs", std::nullopt}, {"12", std::nullopt}, {"1e30s", std::nullopt},
        {"infs", std::nullopt}, {"nans", std::nullopt}, {"s", std::nullopt}, {"1.5 s", std::nullopt},
    };
    for (const auto& [text, ms] : times) EXPECT_EQ(gemini_time_left_ms(text), ms) << text;

    // 4294967296 is 2^32, one more than the 32-bit result can hold, so it gives no rate instead of
    // wrapping to 0. A rate that cannot be read does not end the search: in "rate=x;rate=8000" the
    // second one counts.
    const std::pair<const char*, std::optional<std::uint32_t>> rates[] = {
        {"audio/pcm;rate=24000", 24000}, {"audio/pcm; rate=+16000 ", 16000}, {"audio/pcm", std::nullopt},
        {"audio/pcm;rate=-1", std::nullopt}, {"audio/pcm;rate=4294967296", std::nullopt},
        {"audio/pcm;rate=x;rate=8000", 8000}, {"audio/pcm;rate=", std::nullopt},
    };
    for (const auto& [mime, rate] : rates) EXPECT_EQ(gemini_mime_rate(mime), rate) << mime;
}

// `body` holds the JSON members without their enclosing braces and is inserted unescaped. The
// doubled braces are fmt's way to write one literal brace, so `"turnComplete":true` becomes
// {"serverContent":{"turnComplete":true}}.
std::string server_content(std::string_view body) { return fmt::format(R"({{"serverContent":{{{}}}}})", body); }

class GeminiSessionTest : public GeminiTest {
protected:
    // Opens a session against `peer` and takes its first events (Opened, warnings).
    ProviderSession open(Peer& peer, bool speech = true, ProviderSessionConfig config = {}) {
        // The `speech` argument wins over whatever `config` already says about speech.
        config.speech_wanted = speech;
        auto s = connect(provider_for(peer), config);
        EXPECT_TRUE(s) << s.error().display();
        // Emptying the queue here means that a test's later reads start behind the opening events.
        auto first = drain(s->events);
        EXPECT_TRUE(!first.empty() && first[0].is<ProviderEvent::Opened>());
        // The service's handle (when it sends one) has been taken in.
        pump_for(10ms);
        return std::move(*s);
    }

    // The send does not wait: a full queue fails the assertion, so a test that sends a lot must
    // wait for room first. ASSERT leaves only this helper, and the calling test goes on.
    void send_audio(ProviderSession& s, Bytes bytes) { ASSERT_TRUE(s.audio.try_send(std::move(bytes))); }

    // Sends audio that the service answers once, after its handle on the same connection:
    // once that answer is in, so is the handle (a fixed wait may not be on a busy machine).
    void send_audio_until_answered(Peer& peer, ProviderSession& s) {
        peer.push({Action::send(server_content(R"("inputTranscription":{"text":"Hi"})"))});
        send_audio(s, pattern(3200));
        // The drain that finds the answer also takes it out of the queue, so callers can
        // afterwards expect no events at all.
        ASSERT_TRUE(pump_until([&] { return !drain(s.events).empty(); }));
    }
    void send_control(ProviderSession& s, ProviderControl c) { ASSERT_TRUE(s.control.try_send(std::move(c))); }

    // Waits until the peer has `n` inputs, then checks that no more follow at once.
    std::vector<Peer::Input> expect_inputs(const Peer& peer, std::size_t n) {
        // `n` counts from the peer's start and over all its connections, and the returned list is
        // the whole record; tests therefore skip the inputs they have already checked. The result
        // of this wait is not looked at, because a time-out shows up in the size check below.
        pump_until([&] { return peer.inputs().size() >= n; });
        // This is real time and leaves the virtual clock where it is, so no limit can fire while
        // looking for surplus inputs.
        pump_for(10ms);
        auto inputs = peer.inputs();
        EXPECT_EQ(inputs.size(), n);
        return inputs;
    }

    // 3200 bytes are 1600 samples of 16 bits, which is 100 ms at the 16000 Hz named here.
    static Peer::Input chunk(Bytes audio, std::size_t connection = 0) {
        return Peer::Input{connection, false, std::move(audio), "audio/pcm;rate=16000"};
    }
    // An end carries neither audio nor a mime type, so an end that also brought bytes along would
    // not match.
    static Peer::Input stream_end(std::size_t connection = 0) { return Peer::Input{connection, true, {}, ""}; }
};

// The connection is part of the comparison: the right bytes on the wrong connection are a failure,
// which the resumption tests depend on.
MATCHER_P(SameInput, expected, "") {
    return arg.connection == expected.connection && arg.stream_end == expected.stream_end &&
           arg.audio == expected.audio && arg.mime_type == expected.mime_type;
}

template <class... Inputs>
auto inputs_are(Inputs... inputs) {
    // ElementsAre fixes both the number and the order of the inputs, so a surplus, lost or swapped
    // chunk fails.
    return ::testing::ElementsAre(SameInput(inputs)...);
}

TEST_F(GeminiSessionTest, AudioGoesUpIn100MsChunksAndPausesEndTheStream) {
    Peer peer;
    auto s = open(peer);
    // 7000 bytes make two full chunks of 3200 and leave 600 waiting, too few to be sent before the
    // pause.
    send_audio(s, pattern(7000));
    expect_inputs(peer, 2);
    advance(999ms);
    expect_inputs(peer, 2);
    advance(1ms);  // 1 s without audio: the 600 pending bytes, then the end
    // The second argument of `pattern` is the offset in the audio sent, so the bytes also prove
    // that chunks follow each other without a gap or overlap: 0, 3200, then 6400.
    EXPECT_THAT(expect_inputs(peer, 4), inputs_are(chunk(pattern(3200)), chunk(pattern(3200, 3200)),
                                                   chunk(pattern(600, 6400)), stream_end()));
    advance(5s);  // no audio, no further end
    expect_inputs(peer, 4);

    // The next audio starts a new stream; an odd last byte is dropped.
    send_audio(s, pattern(1001, 9000));
    // The driver has to take the audio in before the clock moves, since the one-second pause is
    // counted from its arrival. Advancing first would leave the pause still running.
    pump_for(10ms);
    advance(1s);
    auto inputs = expect_inputs(peer, 6);
    // The first four inputs belong to the earlier stream. Of the 1001 bytes 1000 go up, because a
    // sample has two bytes and half of one cannot be sent.
    EXPECT_THAT(std::vector(inputs.begin() + 4, inputs.end()), inputs_are(chunk(pattern(1000, 9000)), stream_end()));
}

TEST_F(GeminiSessionTest, EndOfUtteranceSendsWhatIsWaitingThenTheEnd) {
    qx::testing::LogCapture logs;
    Peer peer;
    auto s = open(peer);
    // With no audio waiting, the mark still produces an end, and nothing in front of it.
    send_control(s, ProviderControl::Flush{});
    EXPECT_THAT(expect_inputs(peer, 1), inputs_are(stream_end()));
    // Audio already queued goes before the end.
    send_audio(s, pattern(4000));
    // The two sends join into 6000 bytes before they are cut: 3200, then 2800 starting at offset
    // 3200, which takes 800 bytes from the first send and 2000 from the second.
    send_audio(s, pattern(2000, 4000));
    send_control(s, ProviderControl::Flush{});
    // A glossary update leaves nothing in the peer's record; its log line is the only sign that it
    // was handled.
    send_control(s, ProviderControl::UpdateGlossary{});
    auto inputs = expect_inputs(peer, 4);
    EXPECT_THAT(std::vector(inputs.begin() + 1, inputs.end()),
                inputs_are(chunk(pattern(3200)), chunk(pattern(2800, 3200)), stream_end()));
    pump_until([&] { return !logs.find("glossary update ignored (unsupported)").empty(); });
    advance(2s);  // the pause timer was cleared by the mark
    expect_inputs(peer, 4);
}

TEST_F(GeminiSessionTest, FinishSendsTheRestAndEndsAfterTheDrainWindow) {
    Peer peer;
    auto s = open(peer);
    // Less than one chunk, so nothing goes up until the end forces it out, and then without the
    // odd last byte: 1600 of 1601.
    send_audio(s, pattern(1601));
    send_control(s, ProviderControl::End{});
    // Seeing the end at the peer first makes sure that the drain window is open before the clock
    // is moved.
    EXPECT_THAT(expect_inputs(peer, 2), inputs_are(chunk(pattern(1600)), stream_end()));
    advance(599ms);
    EXPECT_TRUE(drain(s.events).empty());
    advance(1ms);  // 0.6 s without a server message
    auto events = collect_until_closed(s.events);
    EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{"closed"}));
    ASSERT_TRUE(pump_until([&] { return !peer.closes().empty(); }));
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(peer.closes()[0].code, 1000);
    EXPECT_EQ(peer.closes()[0].reason, "client closed");
}

// A session ended by its token (the stream let go of it) still ends the audio stream
// before the close: the end is written within the last-word bound, not cut off by the token.
TEST_F(GeminiSessionTest, ASessionEndedByItsTokenStillEndsTheAudioStream) {
    Peer peer;
    auto s = open(peer);
    send_audio(s, pattern(3200));
    expect_inputs(peer, 1);
    // Replacing the receiver destroys the old one. The clock is not advanced after this, so
    // neither the end nor the close may depend on a timer coming due.
    s.events = {};  // the driver ends, and with it the session's token
    EXPECT_THAT(expect_inputs(peer, 2), inputs_are(chunk(pattern(3200)), stream_end()));
    ASSERT_TRUE(pump_until([&] { return !peer.closes().empty(); }));
}

TEST_F(GeminiSessionTest, MessagesInTheDrainWindowPushItsEndOutButNotBeyond1200Ms) {
    Peer peer;
    auto s = open(peer);
    // Each hold stops the script until `release`, which lets the test place the two messages at
    // chosen moments of the virtual time.
    peer.push({Action::hold(), Action::send(server_content(R"("outputTranscription":{"text":"Well"})")), Action::hold(),
               Action::send(server_content(R"("outputTranscription":{"text":" then"})"))});
    send_control(s, ProviderControl::End{});
    expect_inputs(peer, 1);  // the end of the audio stream
    auto closed = [](const std::vector<ProviderEvent>& evs) {
        return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.template is<ProviderEvent::Closed>(); });
    };
    // Waiting for the text proves that the driver has read the message before the clock moves on;
    // otherwise the idle limit might not have been moved yet.
    auto text_arrived = [&] {
        collect_until(s.events, [](const auto& evs) {
            return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.template is<ProviderEvent::TargetText>(); });
        });
    };
    advance(500ms);
    peer.release();  // a message 0.5 s into the window: the idle limit moves to 1.1 s
    text_arrived();
    advance(500ms);
    // 1.0 s into the window. Without the message at 0.5 s the session would have closed at 0.6 s.
    EXPECT_FALSE(closed(drain(s.events)));
    peer.release();  // another at 1.0 s: the window still ends at 1.2 s
    text_arrived();
    // Now at 1.199 s. The idle limit alone would reach to 1.6 s after the second message, so the
    // close one millisecond later can only come from the 1.2 s cap.
    advance(199ms);
    EXPECT_FALSE(closed(drain(s.events)));
    advance(1ms);
    auto events = collect_until_closed(s.events);
    EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{"closed"}));
}

TEST_F(GeminiSessionTest, AnErrorCloseDuringTheDrainIsANormalEnd) {
    Peer peer;
    auto s = open(peer);
    send_audio(s, pattern(3200));
    // The chunk must have arrived before the script is pushed, so that the script answers the end
    // of the audio and not the audio itself.
    expect_inputs(peer, 1);
    peer.push({Action::send(server_content(R"("outputTranscription":{"text":"Bye."})")), Action::close(1011, "internal")});
    send_control(s, ProviderControl::End{});
    // No time is advanced, so the drain is ended here by the service's close and not by the 0.6 s
    // limit. Close code 1011 outside the drain is reported as an error.
    auto events = collect_until_closed(s.events);
    EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{"closed"}));
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) { return e.template is<ProviderEvent::Error>(); }));
    // The last translated line was still delivered as final.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.template is<ProviderEvent::Final>(); }));
}

// The stream drops its receiver while the service has nothing to say and no timer is
// due: the session ends at once, without another event, and closes its connection.
TEST_F(GeminiSessionTest, ADroppedReceiverEndsAQuietSessionAtOnce) {
    qx::testing::LogCapture logs;
    Peer peer;
    auto s = open(peer);
    pump_for(100ms);  // whatever the service sends after the setup has been read
    s.events = rt::MpscReceiver<ProviderEvent>{};
    // The 5 s bound the wait in real time. The virtual clock stands still, so a session that
    // noticed the dropped receiver only at its next timer would fail here.
    ASSERT_TRUE(pump_until([&] { return !peer.closes().empty(); }, 5s));
    EXPECT_EQ(peer.closes()[0].code, 1000);
    EXPECT_EQ(logs.find("stream handle dropped").size(), 1U);
    EXPECT_TRUE(logs.find("session closed").empty());
}

TEST_F(GeminiSessionTest, ServerContentBecomesEvents) {
    Peer peer;
    auto s = open(peer);
    // The explicit length keeps the view at exactly these four bytes, without relying on a
    // terminator.
    const std::string pcm = base64::encode(std::string_view("\x01\x02\x03\x04", 4));
    // The turn has four audio parts: a wrong rate, a type that is not PCM, no type at all, and a
    // wrong rate again with broken base64. The unparseable message comes last, so its warning
    // shows that all before it has been handled.
    peer.push({
        Action::send(server_content(R"("inputTranscription":{"text":"你好。","languageCode":" zh-HK "})")),
        Action::send(server_content(R"("outputTranscription":{"text":"Thank you."})")),
        Action::send(server_content(fmt::format(
            R"("modelTurn":{{"parts":[{{"inlineData":{{"mimeType":"audio/pcm;rate=16000","data":"{0}"}}}},{{"inlineData":{{"mimeType":"audio/wav","data":"{0}"}}}},{{"inlineData":{{"data":"{0}"}}}},{{"inlineData":{{"mimeType":"audio/pcm;rate=16000","data":"!!"}}}}]}})",
            pcm))),
        Action::send(server_content(R"("turnComplete":true)")),
        Action::send("not json"),
    });
    send_audio(s, pattern(3200));
    // Three warnings are the sign that the script is through, since the third belongs to its last
    // message.
    auto events = collect_until(s.events, [](const auto& evs) {
        return std::count_if(evs.begin(), evs.end(), [](const auto& e) { return e.template is<ProviderEvent::Warning>(); }) >= 3;
    });
    std::vector<std::string> warnings;
    std::vector<ProviderEvent::Audio> audio;
    bool yue_source = false;
    bool target_final = false;
    for (const auto& e : events) {
        if (auto* w = std::get_if<ProviderEvent::Warning>(&e.value)) warnings.push_back(w->message);
        if (auto* a = std::get_if<ProviderEvent::Audio>(&e.value)) audio.push_back(*a);
        if (auto* t = std::get_if<ProviderEvent::SourceText>(&e.value)) yue_source = yue_source || t->language == L::Yue;
        if (auto* t = std::get_if<ProviderEvent::TargetText>(&e.value)) target_final = target_final || (t->stable && t->text == "Thank you.");
    }
    EXPECT_TRUE(yue_source);
    EXPECT_TRUE(target_final);  // turnComplete closed the sentence at once
    // Two parts have the wrong rate, but the rate warning comes once; the other two warnings are
    // for the broken base64 and the message that is not JSON.
    ASSERT_EQ(warnings.size(), 3U);
    EXPECT_EQ(warnings[0], "gemini audio is audio/pcm;rate=16000, expected 24000 Hz");
    EXPECT_THAT(warnings[1], ::testing::StartsWith("gemini audio chunk is not valid base64: "));
    EXPECT_THAT(warnings[2], ::testing::StartsWith("gemini sent an unparseable message: "));
    // The wrong rate and the missing mime type are used; audio/wav is skipped.
    ASSERT_EQ(audio.size(), 2U);
    // The four bytes come out as they went in: audio at 16000 Hz is warned about but not
    // resampled.
    EXPECT_EQ(audio[0].pcm, (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(audio[0].item_id.has_value());
}

TEST_F(GeminiSessionTest, WithoutSpeechOutputOnlyTheRateWarningRemains) {
    Peer peer;
    auto s = open(peer, false);
    // The first part would give a base64 warning and the second an audio event if speech were
    // wanted. Without speech neither appears, yet the rate is still checked, and both parts
    // together give one warning.
    peer.push({Action::send(server_content(
                   R"("modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=8000","data":"!!"}},{"inlineData":{"mimeType":"audio/pcm;rate=8000","data":"AAAA"}}]})")),
               Action::send(server_content(R"("outputTranscription":{"text":"Done."})"))});
    send_audio(s, pattern(3200));
    // The text is sent after the audio, so once it is here, the absence of audio events is a fact
    // and not a matter of waiting longer.
    auto events = collect_until(s.events, [](const auto& evs) {
        return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.template is<ProviderEvent::TargetText>(); });
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], ProviderEvent(ProviderEvent::Warning{"gemini audio is audio/pcm;rate=8000, expected 24000 Hz"}));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.template is<ProviderEvent::Warning>(); }), 1);
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) { return e.template is<ProviderEvent::Audio>(); }));
}

TEST_F(GeminiSessionTest, ALostConnectionIsResumedWithTheHandleWithoutLosingAFinalLine) {
    qx::testing::LogCapture logs;
    Peer peer;
    auto s = open(peer);
    // Sentence 0 is complete in both transcripts; then the connection drops.
    peer.push({Action::send(server_content(R"("inputTranscription":{"text":"Hallo."},"outputTranscription":{"text":"Hello."})")),
               Action::drop()});
    send_audio(s, pattern(3200));
    ASSERT_TRUE(pump_until([&] { return peer.connections() == 2; }));
    const auto setups = peer.setups();
    // The second setup must carry the handle that the service gave out on the first connection.
    EXPECT_EQ(nlohmann::json::parse(setups[1])["setup"]["sessionResumption"], nlohmann::json({{"handle", "handle-0"}}));
    ASSERT_TRUE(pump_until([&] { return !logs.find("connection resumed").empty(); }));
    EXPECT_EQ(logs.find("connection lost; resuming session").size(), 1U);

    // Later audio goes to the new connection (what the failed write kept comes first).
    send_audio(s, pattern(3200, 3200));
    // The next script may be pushed only when the new connection is in use, so that it is that
    // connection which answers with the second sentence.
    pump_until([&] {
        auto in = peer.inputs();
        return std::any_of(in.begin(), in.end(), [](const auto& i) { return i.connection == 1; });
    });
    peer.push({Action::send(server_content(R"("inputTranscription":{"text":" Zwei."},"outputTranscription":{"text":" Two."})"))});
    send_audio(s, pattern(3200, 6400));
    send_control(s, ProviderControl::End{});
    // The drain window has to be open before 600 ms are advanced, or the session would still be
    // waiting afterwards.
    pump_until([&] { return std::ranges::any_of(peer.inputs(), [](const auto& i) { return i.stream_end; }); });
    advance(600ms);
    auto events = collect_until_closed(s.events);
    std::vector<std::string> finals;
    for (const auto& e : events) {
        if (auto* f = std::get_if<ProviderEvent::Final>(&e.value)) finals.push_back(f->item_id);
        EXPECT_FALSE(e.is<ProviderEvent::Error>());
    }
    // One final for each sentence: the first was neither lost with the old connection nor
    // delivered a second time after the resumption.
    EXPECT_EQ(finals.size(), 2U);
    EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{"closed"}));
}

TEST_F(GeminiSessionTest, FailedResumptionsAreRetriedAfter600And900Ms) {
    qx::testing::LogCapture logs;
    const std::vector<Action> overloaded = {Action::close(1011, "overloaded")};
    // The list is indexed by connection: an empty entry lets the first setup succeed, and the next
    // three connections are closed in place of a completed setup.
    Peer peer({.instead_of_setup_complete = {{}, overloaded, overloaded, overloaded}});
    auto s = open(peer);
    peer.push({Action::drop()});
    send_audio(s, pattern(3200));
    ASSERT_TRUE(pump_until([&] { return peer.connections() == 2; }));  // at once
    // The log line shows that the attempt has failed. The delay runs from that moment, so
    // advancing earlier would not measure the full 600 ms.
    ASSERT_TRUE(pump_until([&] { return logs.find("resume failed; retrying").size() == 1; }));
    advance(599ms);
    EXPECT_EQ(peer.connections(), 2U);
    advance(1ms);
    ASSERT_TRUE(pump_until([&] { return peer.connections() == 3; }));
    ASSERT_TRUE(pump_until([&] { return logs.find("resume failed; retrying").size() == 2; }));
    advance(899ms);
    EXPECT_EQ(peer.connections(), 3U);
    advance(1ms);
    // The third failure is not retried: its own error ends the session and also gives the text of
    // the closing event.
    auto events = collect_until_closed(s.events);
    EXPECT_EQ(peer.connections(), 4U);
    const ProviderError third = ProviderError::from_close(1011, "overloaded");
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events[events.size() - 2], ProviderEvent(ProviderEvent::Error{third}));
    EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{third.display()}));
    EXPECT_EQ(logs.find("connection lost; resuming session").size(), 1U);
    EXPECT_EQ(logs.find("resume failed; retrying").size(), 2U);
}

TEST_F(GeminiSessionTest, AuthFailureOfAResumptionEndsTheSessionAtOnce) {
    Peer peer({.instead_of_setup_complete = {{}, {Action::close(1008, "API key not valid")}}});
    auto s = open(peer);
    peer.push({Action::drop()});
    send_audio(s, pattern(3200));
    // The clock is not advanced, so a driver that waited to retry after the rejected key would
    // never get to its closing event.
    auto events = collect_until_closed(s.events);
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events[events.size() - 2], ProviderEvent(ProviderEvent::Error{ProviderError::from_close(1008, "API key not valid")}));
    EXPECT_EQ(peer.connections(), 2U);
}

TEST_F(GeminiSessionTest, WithoutAHandleALostConnectionEndsTheSession) {
    Peer peer({.resumption_handles = false});
    auto s = open(peer);
    peer.push({Action::drop()});
    send_audio(s, pattern(3200));
    auto events = collect_until_closed(s.events);
    // 1006 never travels over the wire; it is the WebSocket code for a connection that ended
    // without a close frame.
    const ProviderError lost = ProviderError::from_close(1006, "connection lost");
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events[events.size() - 2], ProviderEvent(ProviderEvent::Error{lost}));
    EXPECT_EQ(peer.connections(), 1U);
}

// The stream finds the service reading but answering nothing: the connection counts as
// lost, and the session is resumed with the handle on a new one; without a handle it
// ends with the Network error.
TEST_F(GeminiSessionTest, AServiceThatAnswersNoSpeechIsLeftForAResumedConnection) {
    for (const bool handles : {true, false}) {
        SCOPED_TRACE(handles);
        // A new capture and a new peer for each pass keep the log lines and connection counts of
        // the first pass out of the second.
        qx::testing::LogCapture logs;
        Peer peer({.resumption_handles = handles});
        auto s = open(peer);
        // The handle must be in before the connection is reported lost, or the first pass would
        // end like the second.
        send_audio_until_answered(peer, s);
        send_control(s, ProviderControl::ConnectionLost{});
        if (handles) {
            ASSERT_TRUE(pump_until([&] { return peer.connections() == 2; }));
            EXPECT_EQ(nlohmann::json::parse(peer.setups()[1])["setup"]["sessionResumption"],
                      nlohmann::json({{"handle", "handle-0"}}));
            ASSERT_TRUE(pump_until([&] { return !logs.find("connection resumed").empty(); }));
            // The stream itself reported the loss, and a successful resumption puts no event in
            // its queue.
            EXPECT_TRUE(drain(s.events).empty());
            send_control(s, ProviderControl::End{});
            // 1200 ms is the longest the drain can last, so the session closes whatever arrived in
            // between.
            advance(1200ms);
            for (const auto& e : collect_until_closed(s.events)) EXPECT_FALSE(e.is<ProviderEvent::Error>());
        } else {
            auto events = collect_until_closed(s.events);
            ASSERT_GE(events.size(), 2U);
            EXPECT_EQ(events[events.size() - 2],
                      ProviderEvent(ProviderEvent::Error{ProviderError{K::Network, "no answer to 20 s of speech"}}));
            EXPECT_EQ(peer.connections(), 1U);
        }
    }
}

// The stop comes right behind the lost connection, before the resumption is done: the
// session still closes, within the end's drain, without an error.
TEST_F(GeminiSessionTest, AStopRightBehindALostConnectionStillClosesTheSession) {
    Peer peer;
    auto s = open(peer);
    send_audio_until_answered(peer, s);
    send_control(s, ProviderControl::ConnectionLost{});
    send_control(s, ProviderControl::End{});
    // Far beyond the 1.2 s cap of the drain, so waiting for a resumption cannot serve as a reason
    // to stay open.
    advance(3000ms);
    const auto events = collect_until_closed(s.events);
    for (const auto& e : events) {
        const auto* error = std::get_if<ProviderEvent::Error>(&e.value);
        EXPECT_FALSE(error) << error->error.display();
    }
    // The stop may overtake the second connection or not, so one connection is as good as two; a
    // third would mean a retry after the stop.
    EXPECT_LE(peer.connections(), 2U);
}

TEST_F(GeminiSessionTest, GoAwayResumesAndClosesTheOldWritingSide) {
    qx::testing::LogCapture logs;
    Peer peer;
    auto s = open(peer);
    // An empty handle and one marked as not resumable must both be passed over. The usable one
    // shares its message with the goAway, so it has to be stored before the resumption starts, or
    // the setup would carry "handle-0".
    peer.push({Action::send(R"({"sessionResumptionUpdate":{"newHandle":"","resumable":true}})"),
               Action::send(R"({"sessionResumptionUpdate":{"newHandle":"h-late","resumable":false}})"),
               Action::send(R"({"sessionResumptionUpdate":{"newHandle":"h-new","resumable":true},"goAway":{"timeLeft":"12.5s"}})")});
    send_audio(s, pattern(3200));
    ASSERT_TRUE(pump_until([&] { return !logs.find("connection resumed").empty(); }));
    EXPECT_EQ(nlohmann::json::parse(peer.setups()[1])["setup"]["sessionResumption"], nlohmann::json({{"handle", "h-new"}}));
    const auto go_away = logs.find("goAway received");
    ASSERT_EQ(go_away.size(), 1U);
    EXPECT_EQ(*go_away[0].field("time_left_ms"), "12500");
    ASSERT_TRUE(pump_until([&] { return !peer.closes().empty(); }));
    // The client closes the old connection 0 itself, with the normal code, although the service
    // never closed it.
    EXPECT_EQ(peer.closes()[0].connection, 0U);
    EXPECT_EQ(peer.closes()[0].code, 1000);
    EXPECT_EQ(peer.closes()[0].reason, "client closed");

    send_audio(s, pattern(3200, 3200));
    auto inputs = expect_inputs(peer, 2);
    EXPECT_EQ(inputs[1].connection, 1U);
    // A goAway is a planned switch and is not logged as a lost connection.
    EXPECT_TRUE(logs.find("connection lost; resuming session").empty());
    EXPECT_TRUE(drain(s.events).empty());  // the switch is not the stream's business
}

// The driver alone, with the test in the uplink's place (it keeps every writing side, so
// the old connection stays open after the switch).
TEST_F(GeminiSessionTest, TheOldConnectionIsReadForThreeSecondsAfterTheSwitch) {
    qx::testing::LogCapture logs;
    Peer peer;
    GeminiSetupConfig settings;
    settings.endpoint_url = peer.url() + "?key=k";
    settings.target_code = "en";
    auto opened = run(open_gemini_connection(std::nullopt, settings, {.clock = &clock}));
    ASSERT_TRUE(opened) << opened.error().error.display();
    // The reading half goes to the driver, while the writing half stays with the test, as it
    // otherwise would with the uplink.
    auto [reader, writer] = std::move(*opened).split();
    auto [events_tx, events_rx] = event_queue();
    auto [sides_tx, sides_rx] = rt::Mpsc<net::WsWriter>::bounded(kWriteSideQueueCapacity);
    auto [signals_tx, signals_rx] = rt::Mpsc<UplinkSignal>::bounded(kSignalQueueCapacity);
    rt::CancellationToken cancel;
    GeminiSessionState state("gemini-0badc0de", true, std::make_shared<const GeminiSetupConfig>(settings),
                             std::move(reader), std::move(events_tx), std::move(sides_tx), std::move(signals_rx), cancel,
                             {.clock = &clock});
    // The detached coroutine runs on after this call, so the test cancels it at the end and pumps
    // until its closing event has arrived.
    boost::asio::co_spawn(ioc, run_gemini_session(std::move(state)), boost::asio::detached);
    pump_for(10ms);  // the handle

    peer.push({Action::send(R"({"goAway":{}})"), Action::hold(),
               Action::send(server_content(R"("outputTranscription":{"text":"One"})")), Action::hold(),
               Action::send(server_content(R"("outputTranscription":{"text":" two"})"))});
    // Without an uplink nothing is sent to the service, so the test writes a message itself to set
    // the script going.
    ASSERT_TRUE(run(writer.send_text(R"({"realtimeInput":{"audioStreamEnd":true}})")));
    ASSERT_TRUE(pump_until([&] { return !logs.find("connection resumed").empty(); }));
    // The driver hands over the writing side of the new connection through this queue. Holding on
    // to it keeps that connection open.
    auto new_side = sides_rx.try_recv();
    ASSERT_TRUE(new_side.has_value());

    auto target_texts = [&] {
        std::vector<std::string> out;
        for (auto& e : drain(events_rx)) {
            if (auto* t = std::get_if<ProviderEvent::TargetText>(&e.value)) out.push_back(t->text);
        }
        return out;
    };
    peer.release();  // the old connection's last words are still read
    std::vector<std::string> texts;
    // Each look empties the queue, so the texts are gathered outside the condition.
    pump_until([&] {
        for (auto& t : target_texts()) texts.push_back(t);
        return !texts.empty();
    });
    EXPECT_EQ(texts, std::vector<std::string>{"One"});
    advance(2999ms);
    advance(1ms);  // 3 s after the switch: the old connection is no longer read
    (void)target_texts();
    peer.release();
    // The text must not arrive, and there is no event to wait for in that case, so a fixed wait
    // has to do.
    pump_for(50ms);
    // Looking for the word instead of comparing whole texts allows other updates of the sentence
    // "One".
    for (const auto& t : target_texts()) EXPECT_EQ(t.find("two"), std::string::npos) << t;
    cancel.cancel();
    collect_until_closed(events_rx);
}

TEST_F(GeminiSessionTest, AfterGoAwayTheRunningResumptionDecidesWhenTheOldConnectionEnds) {
    qx::testing::LogCapture logs;
    // The second connection accepts but holds back its setupComplete, so the resumption is still
    // running when the old connection closes.
    Peer peer({.instead_of_setup_complete = {{}, {Action::hold(), Action::send(R"({"setupComplete":{}})")}}});
    auto s = open(peer);
    peer.push({Action::send(R"({"goAway":{"timeLeft":"abcs"}})"), Action::close(1001, "going away")});
    send_audio(s, pattern(3200));
    ASSERT_TRUE(pump_until([&] { return peer.connections() == 2; }));
    pump_for(20ms);
    const auto go_away = logs.find("goAway received");
    ASSERT_EQ(go_away.size(), 1U);
    // A time that cannot be read leaves the field out of the log line; it is not written as 0.
    EXPECT_EQ(go_away[0].field("time_left_ms"), nullptr);
    peer.release();
    ASSERT_TRUE(pump_until([&] { return !logs.find("connection resumed").empty(); }));
    // The close of the old connection during the switch must not count as a loss, as that would
    // start a second resumption and a third connection.
    EXPECT_TRUE(logs.find("connection lost; resuming session").empty());
    EXPECT_EQ(peer.connections(), 2U);
    send_audio(s, pattern(3200, 3200));
    pump_until([&] {
        auto in = peer.inputs();
        return std::any_of(in.begin(), in.end(), [](const auto& i) { return i.connection == 1; });
    });
    EXPECT_TRUE(drain(s.events).empty());
}

TEST_F(GeminiSessionTest, GoAwayOnAMinimalSessionWarnsOnceAndEndsWithTheReset) {
    // Closing the first setup makes the client connect again with a minimal setup, which has no
    // session resumption to fall back on.
    Peer peer({.instead_of_setup_complete = {{Action::close(1007, "no resumption")}}});
    ProviderSessionConfig config;
    auto s = connect(provider_for(peer), config);
    ASSERT_TRUE(s) << s.error().display();
    (void)drain(s->events);
    // Two goAways arrive, but only one warning may follow; the exact count of three events below
    // checks that.
    peer.push({Action::send(R"({"goAway":{}})"), Action::send(R"({"goAway":{"timeLeft":"1s"}})"),
               Action::close(1001, "going away")});
    send_audio(*s, pattern(3200));
    auto events = collect_until_closed(s->events);
    const ProviderError reset{K::SessionEnded, "gemini reset the connection (goAway) and session resumption is unavailable"};
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0], ProviderEvent(ProviderEvent::Warning{
                             "gemini will reset the connection soon and session resumption is unavailable; the session will end"}));
    EXPECT_EQ(events[1], ProviderEvent(ProviderEvent::Error{reset}));
    EXPECT_EQ(events[2], ProviderEvent(ProviderEvent::Closed{reset.display()}));
    EXPECT_EQ(peer.connections(), 2U);  // the rejected setup and the minimal one; no resumption
}

TEST_F(GeminiSessionTest, TheBacklogKeepsTheNewestTenSecondsAndReplaysThemOldestFirst) {
    qx::testing::LogCapture logs;
    // The first resumption never completes its setup; the retry 600 ms after its time-out does.
    Peer peer({.instead_of_setup_complete = {{}, {Action::silent()}}});
    auto s = open(peer);
    peer.push({Action::drop()});
    send_audio(s, pattern(3200));  // chunk 0, read by the peer before it drops
    ASSERT_TRUE(pump_until([&] { return peer.connections() == 2; }));

    // Chunks 1..401 while no connection is usable.
    auto send_chunks = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            send_audio(s, pattern(kChunkBytes, i * kChunkBytes));
            // `send_audio` does not wait for room, so the driver must have taken something out
            // before the next send.
            pump_until([&] { return s.audio.has_room(); });
        }
        pump_for(20ms);
    };
    send_chunks(1, 102);  // 101 chunks: one too many
    // The backlog holds 100 chunks of 100 ms, which is 10 s. Chunk 101 pushes out chunk 1 and
    // causes the log line; the next 300 chunks each push out another one without logging again.
    EXPECT_EQ(logs.find("reconnect backlog full; dropping oldest audio").size(), 1U);
    send_chunks(102, 402);
    EXPECT_EQ(logs.find("reconnect backlog full; dropping oldest audio").size(), 1U);

    // The clock has stood still while the chunks were sent, so the setup limit runs out only now.
    // The same step takes the audio past its one-second pause, which puts the end behind the last
    // chunk.
    advance(kSetupTimeout);  // the silent resumption gives up
    ASSERT_TRUE(pump_until([&] { return !logs.find("resume failed; retrying").empty(); }));
    advance(600ms);  // the retry
    ASSERT_TRUE(pump_until([&] { return !logs.find("connection resumed").empty(); }));
    send_audio(s, pattern(kChunkBytes, 402 * kChunkBytes));
    pump_until([&] {
        auto in = peer.inputs();
        return std::count_if(in.begin(), in.end(), [](const auto& i) { return i.connection == 2; }) >= 102;
    });
    // The newest 100 chunks, the end that the pause added while waiting, then the new audio.
    std::vector<Peer::Input> replayed;
    for (auto& in : peer.inputs()) {
        if (in.connection == 2) replayed.push_back(std::move(in));
    }
    ASSERT_EQ(replayed.size(), 102U);
    for (std::size_t k = 0; k < 100; ++k) {
        // Of chunks 1 to 401 the newest 100 are 302 to 401, so `k` = 0 stands for chunk 302 and
        // `k` = 99 for chunk 401. The end of the stream does not cost a chunk its place.
        ASSERT_THAT(replayed[k], SameInput(chunk(pattern(kChunkBytes, (302 + k) * kChunkBytes), 2))) << k;
    }
    EXPECT_THAT(replayed[100], SameInput(stream_end(2)));
    EXPECT_THAT(replayed[101], SameInput(chunk(pattern(kChunkBytes, 402 * kChunkBytes), 2)));
}

}  // namespace
}  // namespace qx::providers::gemini::testing
