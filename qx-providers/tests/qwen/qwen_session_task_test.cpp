/*
 * Exercises the running session after its handshake: how audio goes up, how server messages become
 * events, how the uplink's health is judged and how a session ends. The health and delivery
 * functions are tested on their own first. For the rest, open_task connects to the fake peer, does
 * the handshake by hand and starts the session detached, so a test sees it only through its three
 * queues, the peer's records and the log. Timers follow the virtual clock while sockets need real
 * time, so a test lets traffic through before and after it moves the clock. A session counts as
 * over when its last log line has appeared.
 */
#include "qx/providers/qwen/qwen_session_task.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <opus/opus.h>

#include "qwen_session_fixture.hpp"
#include "qx/net/connect_qwen_websocket.hpp"
#include "qx/providers/session_delivery.hpp"
#include "qx/testing/fake_qwen_peer.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::providers::qwen {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeQwenPeer;
using Action = FakeQwenPeer::Action;
using Kind = ProviderError::Kind;

// --- pure parts

TEST(QwenUplinkHealth, ReasonsInOrderWithTheirBoundaries) {
    // In `answered` the last pong matches the last ping, so nothing is outstanding. In `waiting`
    // ping 2 has had no answer since the clock read 1 s.
    UplinkStats answered{.pings_sent = 3, .last_ping_us = 1'000'000, .last_pong = 3, .last_round_trip_us = 0};
    UplinkStats waiting{.pings_sent = 2, .last_ping_us = 1'000'000, .last_pong = 1, .last_round_trip_us = 0};
    struct Case {
        HealthSample sample;
        std::optional<std::string> reason;
    };
    auto rtt = [](std::uint64_t us) { return UplinkStats{.pings_sent = 1, .last_ping_us = 0, .last_pong = 1, .last_round_trip_us = us}; };
    // The samples hold pointers to their stats, so these need names and have to live as long as
    // the table.
    UplinkStats rtt_1500 = rtt(1'500'000), rtt_1499 = rtt(1'499'999);
    // Each limit is tested at its value and just below it. Forty chunks of 20 ms make 800 ms and
    // are reported, while 39 make 780 ms and are not. A pong is overdue at 5 s minus 1 s, which is
    // 4000 ms, but not one microsecond earlier. A round trip counts from 1500 ms.
    const std::vector<Case> cases = {
        {{.stats = &answered}, std::nullopt},
        {{.longest_send = 2000ms, .stats = &answered}, "a send blocked for 2000 ms"},
        {{.longest_send = 1999ms, .stats = &answered}, std::nullopt},
        {{.queued_chunks = 40, .chunk_ms = 20, .stats = &answered}, "800 ms of audio waiting to be sent"},
        {{.queued_chunks = 39, .chunk_ms = 20, .stats = &answered}, std::nullopt},
        // A blocked send comes before a backlog.
        {{.longest_send = 2500ms, .queued_chunks = 50, .stats = &answered}, "a send blocked for 2500 ms"},
        {{.now_us = 5'000'000, .stats = &waiting}, "no pong for 4000 ms"},
        {{.now_us = 4'999'999, .stats = &waiting}, std::nullopt},
        {{.stats = &rtt_1500}, "ping round trip 1500 ms"},
        {{.stats = &rtt_1499}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(uplink_degraded_reason(c.sample), c.reason) << c.reason.value_or("healthy");
}

TEST(QwenUplinkHealth, OnlyTheAwaitedPongCounts) {
    // Ping 2 went out at 4.0 s and ping 1 was the last one answered, so only a pong carrying 2 can
    // be accepted.
    UplinkStats s{.pings_sent = 2, .last_ping_us = 4'000'000, .last_pong = 1, .last_round_trip_us = 7};
    EXPECT_FALSE(accept_pong(s, ping_payload(2).substr(1), 4'100'000));  // 7 bytes
    EXPECT_FALSE(accept_pong(s, ping_payload(1), 4'100'000));             // stale
    // Refused pongs must leave the stats alone; the old round trip of 7 is still there after both.
    EXPECT_EQ(s.last_round_trip_us, 7u);
    // The round trip is the arrival less the time of the last ping: 4.25 s less 4.0 s gives
    // 250,000 microseconds. Accepting it also raises last_pong, which is why the same payload is
    // refused the second time.
    EXPECT_TRUE(accept_pong(s, ping_payload(2), 4'250'000));
    EXPECT_EQ(s.last_pong, 2u);
    EXPECT_EQ(s.last_round_trip_us, 250'000u);
    EXPECT_FALSE(accept_pong(s, ping_payload(2), 5'000'000));  // not above the last one
    // The length is given because the text starts with zero bytes, at which a plain C string would
    // end. The low byte comes last, so the count is big-endian.
    EXPECT_EQ(ping_payload(0x0102), std::string("\0\0\0\0\0\0\x01\x02", 8));
}

// --- delivery

class QwenDelivery : public testing::QwenSessionTest {};

boost::asio::awaitable<bool> flushed(std::vector<ProviderEvent> events, rt::MpscSender<ProviderEvent>& tx,
                                     rt::RuntimeClock& clock) {
    // Gives the flush a result, so that start() has a value to hold when it is done. The sender
    // and clock are taken by reference and have to outlive the coroutine.
    co_await flush_events(std::move(events), tx, clock);
    co_return true;
}

TEST_F(QwenDelivery, ForwardGivesBackTheRestWhenCancelledAndStopsAtAClosedQueue) {
    // With room for one event, "a" goes in at once and "b" has to wait, which holds the forward at
    // a known point.
    auto [tx, rx] = rt::Mpsc<ProviderEvent>::bounded(1);
    rt::CancellationToken token;
    std::vector<ProviderEvent> events = {ProviderEvent::Final{"a"}, ProviderEvent::Final{"b"}, ProviderEvent::Final{"c"}};
    auto p = start(forward_events(events, tx, token));
    pump_for(5ms);
    EXPECT_FALSE(p->done);  // waiting for room after "a"
    token.cancel();
    pump_until([&] { return p->done; });
    EXPECT_EQ(p->value->outcome, ForwardOutcome::cancelled);
    // The event that was waiting is handed back along with those not yet tried, in their order, so
    // the caller can still deliver them and none is lost or doubled.
    EXPECT_EQ(p->value->rest, (std::vector<ProviderEvent>{ProviderEvent::Final{"b"}, ProviderEvent::Final{"c"}}));

    rx.close();
    // The new token is never cancelled, so it is the closed queue alone that ends this forward
    // instead of leaving it waiting for room.
    auto gone = run(forward_events(events, tx, rt::CancellationToken()));
    EXPECT_EQ(gone.outcome, ForwardOutcome::receiver_gone);
}

TEST_F(QwenDelivery, FlushDropsWhatDoesNotFitWithinItsBudget) {
    auto [tx, rx] = rt::Mpsc<ProviderEvent>::bounded(1);
    // Nobody reads the queue, so "b" never finds room and only the time limit can end the flush.
    auto p = start(flushed({ProviderEvent::Final{"a"}, ProviderEvent::Final{"b"}}, tx, clock));
    pump_for(5ms);
    // The budget is 300 ms for the flush: at 299 ms it still waits, and one more millisecond makes
    // it give up on "b". What was already queued stays for the receiver.
    clock.advance(ioc, 299ms);
    EXPECT_FALSE(p->done);
    clock.advance(ioc, 1ms);
    pump_until([&] { return p->done; });
    EXPECT_EQ(drain(rx), std::vector<ProviderEvent>{ProviderEvent::Final{"a"}});
}

// --- the task against the fake service

std::vector<std::uint8_t> tone(std::size_t samples, double amplitude = 8000.0) {
    std::vector<std::uint8_t> pcm;
    // Each sample is a signed 16-bit value written low byte first, so n samples give 2n bytes. At
    // the 16 kHz used here, 320 samples are 640 bytes, or 20 ms.
    for (std::size_t i = 0; i < samples; ++i) {
        auto v = static_cast<std::int16_t>(amplitude * std::sin(static_cast<double>(i) * 0.07));
        pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
        pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    }
    return pcm;
}

std::vector<std::uint8_t> noise(std::size_t samples, std::uint32_t seed) {
    std::vector<std::uint8_t> pcm;
    for (std::size_t i = 0; i < samples; ++i) {
        // A simple generator whose unsigned arithmetic wraps by definition, so one seed gives the
        // same bytes on each run. The upper 16 bits become the sample. Noise compresses badly,
        // which keeps the amount sent high.
        seed = seed * 1664525u + 1013904223u;
        auto v = static_cast<std::int16_t>(seed >> 16);
        pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
        pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    }
    return pcm;
}

// Connects to the fake service, runs its handshake by hand and starts the task with
// the given fallback state.
boost::asio::awaitable<ProviderSession> open_task(std::string url, std::shared_ptr<TransportState> fallback,
                                                  rt::RuntimeClock& clock, Language target = Language::En) {
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("authorization", "Bearer k");
    // The exchange below has to keep its order, and both server messages have to be read here. One
    // left unread would reach the session task as if it belonged to the running session.
    auto conn = co_await net::connect_qwen_websocket(10s, url, std::move(headers), std::nullopt, {.clock = &clock});
    // The coroutine returns a plain session with no place for an error, so a failed setup is
    // thrown.
    if (!conn) throw std::runtime_error(conn.error().message);
    (void)co_await conn->reader().next();  // session.created
    (void)co_await conn->writer().send_text(R"({"type":"session.update","session":{}})");
    (void)co_await conn->reader().next();  // session.updated
    // A fixed stream serial, so that the page test can compare it with what the peer received.
    auto encoder = OggOpusEncoder::create(0x51a7e);
    if (!encoder) throw std::runtime_error(encoder.error().message);
    // Each queue is split between the two sides: the task takes the receiving ends of audio and
    // control and the sending end of events, and the caller gets the opposite three.
    auto [audio_tx, audio_rx] = audio_queue();
    auto [events_tx, events_rx] = event_queue();
    auto [control_tx, control_rx] = control_queue();
    QwenSessionInputs inputs{std::move(*conn), std::move(audio_rx), std::move(control_rx), std::move(events_tx),
                             std::move(*encoder), target, std::move(fallback)};
    // The task runs on the same io_context and outlives this coroutine. Nothing awaits it, and it
    // keeps using the clock by reference, so the clock has to last until the task has ended.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, run_qwen_session(std::move(inputs), clock),
                          boost::asio::detached);
    co_return ProviderSession{std::move(audio_tx), std::move(events_rx), std::move(control_tx)};
}

class QwenSessionTask : public testing::QwenSessionTest {
protected:
    // Without a fallback state the session has no other transport to hand over to; tests of the
    // hand-over pass one and read its flags afterwards.
    ProviderSession open(FakeQwenPeer& peer, std::shared_ptr<TransportState> fallback = nullptr) {
        return run(open_task(peer.url(), std::move(fallback), clock));
    }
    // The detached task offers no handle to wait on, so its last log line serves as the sign. A
    // test that runs several sessions has to clear the log between them, or the line from one
    // would count for the next.
    bool finished() const { return !logs.find("session task finished").empty(); }

    qx::testing::LogCapture logs;
};

TEST_F(QwenSessionTask, FirstChunkBringsHeadTagsAndAudioPagesTheServiceCanDecode) {
    FakeQwenPeer peer;
    auto s = open(peer);
    ASSERT_TRUE(s.audio.try_send(tone(320)).has_value());  // 20 ms
    // One frame of audio gives three pages: the stream head, the tags and the audio itself. The
    // head and tags are not held back until more audio arrives.
    pump_until([&] { return peer.pages().size() >= 3; });
    auto pages = peer.pages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(peer.bad_messages().empty());
    for (const auto& p : pages) {
        EXPECT_TRUE(p.crc_ok);
        EXPECT_EQ(p.serial, 0x51a7eu);
    }
    EXPECT_EQ(pages[0].header_type, 2);  // beginning of stream
    ASSERT_EQ(pages[0].packets.size(), 1u);
    EXPECT_EQ(pages[0].packets[0].substr(0, 8), "OpusHead");
    ASSERT_EQ(pages[1].packets.size(), 1u);
    EXPECT_EQ(pages[1].packets[0].substr(0, 8), "OpusTags");
    ASSERT_EQ(pages[2].packets.size(), 1u);
    // Ogg Opus counts positions at 48 kHz whatever the input rate, so 20 ms is 48,000 x 0.02 = 960
    // although only 320 samples went in.
    EXPECT_EQ(pages[2].granule, 960u);  // one 20 ms frame in 48 kHz units

    // The service's decoder takes the packet: 320 samples at 16 kHz.
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    // Room for 60 ms at 16 kHz, well above the 20 ms expected, so the return value shows the
    // packet's true length and not the size of the buffer.
    std::vector<opus_int16> out(960);
    const auto& pkt = pages[2].packets[0];
    EXPECT_EQ(opus_decode(dec, reinterpret_cast<const unsigned char*>(pkt.data()), static_cast<opus_int32>(pkt.size()),
                          out.data(), 960, 0),
              320);
    opus_decoder_destroy(dec);
}

TEST_F(QwenSessionTask, ShortFirstChunkSendsOnlyTheHeaders) {
    FakeQwenPeer peer;
    auto s = open(peer);
    // At 16 kHz, 100 samples are 6.25 ms, less than a 20 ms frame, so there is nothing to encode
    // yet.
    ASSERT_TRUE(s.audio.try_send(tone(100)).has_value());
    pump_until([&] { return peer.pages().size() >= 2; });
    // The two pages were already there; the extra time gives a wrong third one the chance to show
    // up.
    pump_for(20ms);
    EXPECT_EQ(peer.pages().size(), 2u);
    EXPECT_EQ(peer.appends(), 2u);
}

TEST_F(QwenSessionTask, CommitSendsSilenceAsOnePageAndGlossaryUpdatesOnlyWarn) {
    FakeQwenPeer peer;
    auto s = open(peer);
    ASSERT_TRUE(s.audio.try_send(tone(320)).has_value());
    pump_until([&] { return peer.pages().size() >= 3; });
    // Flush makes the session send silence so that the service can detect the end of the speech.
    // The first three pages are awaited beforehand, which makes the fourth certain to be the
    // silence.
    ASSERT_TRUE(s.control.try_send(ProviderControl::Flush{}).has_value());
    pump_until([&] { return peer.pages().size() >= 4; });
    EXPECT_EQ(peer.pages().back().packets.size(), 60u);  // 1.2 s of 20 ms frames

    ASSERT_TRUE(s.control.try_send(ProviderControl::UpdateGlossary{{{"a", std::nullopt}}}).has_value());
    // Draining takes events out of the queue, so each pass adds to this list; the last drain
    // catches a second warning, should one come.
    std::vector<ProviderEvent> events;
    pump_until([&] {
        for (auto& e : drain(s.events)) events.push_back(std::move(e));
        return !events.empty();
    });
    pump_for(10ms);
    for (auto& e : drain(s.events)) events.push_back(std::move(e));
    EXPECT_EQ(events, std::vector<ProviderEvent>{
                          ProviderEvent::Warning{"qwen: glossary changes apply from the next session"}});
    // The head, the tags, the speech and the silence: four appends, so the glossary change sent no
    // audio of its own.
    EXPECT_EQ(peer.appends(), 4u);
}

TEST_F(QwenSessionTask, TextsAndAudioComeDownAsProviderEvents) {
    FakeQwenPeer peer;
    // The source text belongs to i1 and the translation to o1, which the created message links to
    // it. The broken message comes before session.finished, so reaching that ending proves that it
    // was skipped and did not stop the session.
    peer.after_handshake({
        Action::send(R"({"type":"input_audio_buffer.speech_started","item_id":"i1","audio_start_ms":100})"),
        Action::send(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"hallo welt","language":"de"})"),
        Action::send(R"({"type":"conversation.item.created","previous_item_id":"i1","item":{"id":"o1","role":"assistant"}})"),
        Action::send(R"({"type":"response.text.delta","item_id":"o1","delta":"hello world"})"),
        Action::send(R"({"type":"response.audio.delta","item_id":"o1","delta":"AQL/fw=="})"),
        Action::send(R"({"type":"not json)"),
        Action::send(R"({"type":"session.finished"})"),
    });
    auto s = open(peer);
    auto events = collect_until_closed(s.events);
    // Each flag is set by any matching event, so the test does not depend on how many events a
    // text takes or on their order.
    bool source = false, target = false, audio = false;
    for (const auto& e : events) {
        if (auto* t = std::get_if<ProviderEvent::SourceText>(&e.value)) source |= t->text == "hallo welt";
        if (auto* t = std::get_if<ProviderEvent::TargetText>(&e.value)) target |= t->text == "hello world";
        // The delta arrives as base64 and the event has to carry the decoded bytes, so raw values
        // are compared here.
        if (auto* a = std::get_if<ProviderEvent::Audio>(&e.value)) audio |= a->pcm == std::vector<std::uint8_t>{1, 2, 255, 127};
    }
    EXPECT_TRUE(source);
    EXPECT_TRUE(target);
    EXPECT_TRUE(audio);
    EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
    EXPECT_EQ(logs.find("skipping server event").size(), 1u);
    pump_until([&] { return finished(); });
}

TEST_F(QwenSessionTask, ServerEndingsAreMapped) {
    struct Case {
        const char* name;
        Action action;
        std::optional<ProviderError> error;
        const char* reason;
    };
    // When the server closes the connection, an Error comes right before Closed, with the code and
    // reason in its text if there were any. For the other two rows no error is listed, and only
    // the reason in Closed is checked.
    const std::vector<Case> cases = {
        {"close with code", Action::close(1000, "bye"),
         ProviderError{Kind::SessionEnded, "server closed the connection: 1000 bye"}, "closed by server"},
        {"close without code", Action::close_without_code(),
         ProviderError{Kind::SessionEnded, "server closed the connection: "}, "closed by server"},
        {"fatal error", Action::send(R"({"type":"error","error":{"code":"InvalidApiKey","message":"bad key"}})"),
         std::nullopt, "session failed"},
        {"finished", Action::send(R"({"type":"session.finished"})"), std::nullopt, "session finished"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQwenPeer peer;
        peer.after_handshake({c.action});
        auto s = open(peer);
        auto events = collect_until_closed(s.events);
        EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{c.reason}));
        if (c.error) {
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events[events.size() - 2], ProviderEvent(ProviderEvent::Error{*c.error}));
        }
        // The task of this round has to end before its peer goes, and the log is cleared so that
        // the next round waits for its own final line.
        pump_until([&] { return finished(); });
        logs.clear();
    }
}

TEST_F(QwenSessionTask, DroppedConnectionEndsAsConnectionClosed) {
    // The peer ends the TCP connection without a close message: the end of the stream,
    // not a read failure.
    FakeQwenPeer peer;
    // The drop comes after the handshake, so the running session reports it as events; during a
    // start the same loss comes back as the start's error.
    peer.after_handshake({Action::drop()});
    auto s = open(peer);
    auto events = collect_until_closed(s.events);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2],
              ProviderEvent(ProviderEvent::Error{ProviderError{Kind::Network, "connection closed"}}));
    EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{"connection closed"}));
}

TEST_F(QwenSessionTask, FinishWaitsForTheServiceAtMostOnePointTwoSeconds) {
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        FakeQwenPeer peer({.answer_finish = answer});
        auto s = open(peer);
        ASSERT_TRUE(s.control.try_send(ProviderControl::End{}).has_value());
        // The wait for an answer begins once the finish is sent, so the clock must not move before
        // the peer has it.
        pump_until([&] { return peer.finishes() == 1; });
        pump_for(10ms);
        if (answer) {
            EXPECT_EQ(collect_until_closed(s.events).back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
        } else {
            // The service stays silent, so the limit alone decides: nothing is reported at 1199
            // ms, and at 1200 ms the session closes. The reason then says the client closed it, as
            // no session.finished ever came.
            clock.advance(ioc, 1199ms);
            pump_for(10ms);
            EXPECT_TRUE(drain(s.events).empty());
            clock.advance(ioc, 1ms);
            EXPECT_EQ(collect_until_closed(s.events).back(), ProviderEvent(ProviderEvent::Closed{"closed by client"}));
        }
        // Closed is delivered before the connection is down; this passes the limits on the closing
        // steps, so that the task can end even if one of them has to wait.
        advance(400ms);
        pump_until([&] { return finished(); });
        EXPECT_TRUE(pump_until([&] { return peer.connection_done(); }));
        logs.clear();
    }
}

TEST_F(QwenSessionTask, ClosingTheControlQueueFinishesTheSession) {
    FakeQwenPeer peer;
    auto s = open(peer);
    // Has the same effect as sending End, so a caller that simply lets go of the session still
    // gets an orderly finish.
    s.control = {};
    EXPECT_EQ(collect_until_closed(s.events).back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
    EXPECT_EQ(peer.finishes(), 1u);
}

// The engine lets go of a stopping session's queues at once; when the session's end
// comes before the uplink got to the finish (here: the next event finds no receiver), the
// finish still goes out before the close.
TEST_F(QwenSessionTask, ASessionEndedBeforeItsFinishStillSendsItBeforeTheClose) {
    FakeQwenPeer peer;
    auto s = open(peer);
    { auto gone = std::move(s.events); }
    // The service answers the next audio with an event.
    peer.push({Action::send(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","delta":"Hi"})")});
    // Sends 200 ms of audio, enough to draw the scripted answer. The session learns that its
    // receiver is gone only when it tries to deliver that event.
    ASSERT_TRUE(s.audio.try_send(noise(3200, 7)));
    ASSERT_TRUE(pump_until([&] { return peer.finishes() == 1u; }));
    advance(400ms);  // the close's and the supervisor's limits
    EXPECT_TRUE(pump_until([&] { return finished(); }));
    EXPECT_TRUE(pump_until([&] { return peer.connection_done(); }));
    // Checked again after the task has ended: the finish sent on the way out must not be followed
    // by a second one.
    EXPECT_EQ(peer.finishes(), 1u);
}

TEST_F(QwenSessionTask, AnsweredPingsKeepTheUplinkHealthy) {
    FakeQwenPeer peer;
    auto state = std::make_shared<TransportState>();
    auto s = open(peer, state);
    // Ten ping intervals pass, and each pong gets real time to come back between steps. No
    // hand-over, event or ending may result, as a healthy uplink shows nothing to the consumer.
    advance(20s);
    EXPECT_FALSE(state->prefer_aoq.load());
    EXPECT_TRUE(drain(s.events).empty());
    EXPECT_FALSE(finished());
}

// The service checks the pings: one every 2 s, each carrying the 8-byte big-endian count
// of pings so far; the connection's keep-alive adds none of its own.
TEST_F(QwenSessionTask, PingsComeEveryTwoSecondsCarryingTheirCount) {
    FakeQwenPeer peer;
    auto s = open(peer);
    std::vector<rt::Duration> arrived;  // on the clock, since the open (to within a step)
    // Runs one step beyond 20 s, so that the tenth ping, due at exactly 20 s, has time to reach
    // the peer.
    for (rt::Duration elapsed = 100ms; elapsed <= 20s + 100ms; elapsed += 100ms) {
        advance(100ms);
        // Records for each new ping the step at which it was first seen, so arrived[i] is the
        // virtual time of ping i + 1.
        for (std::size_t seen = peer.pings().size(); arrived.size() < seen;) arrived.push_back(elapsed);
    }
    const auto pings = peer.pings();
    ASSERT_EQ(pings.size(), 10U);
    for (std::size_t i = 0; i < pings.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(pings[i].size(), 8U);
        std::uint64_t count = 0;
        // Rebuilds the number from its most significant byte. The cast keeps a char with its top
        // bit set from being extended with its sign.
        for (const char c : pings[i]) count = (count << 8U) | static_cast<std::uint8_t>(c);
        EXPECT_EQ(count, i + 1);
        const rt::Duration due = 2s * static_cast<int>(i + 1);
        EXPECT_GE(arrived[i], due);
        // The allowance covers the 100 ms steps and the delivery over the socket; it is far below
        // the 2 s between pings, so a ping cannot pass for its neighbour.
        EXPECT_LE(arrived[i], due + 300ms);
    }
    EXPECT_TRUE(drain(s.events).empty());
}

TEST_F(QwenSessionTask, WithheldPongsHandTheSessionOverToTheSdkTransport) {
    FakeQwenPeer peer;
    peer.after_handshake({Action::hold()});
    auto state = std::make_shared<TransportState>();
    auto s = open(peer, state);
    // Ping 1 at 2 s; "no pong" from 6 s; degraded for 3 s at 9 s.
    advance(8900ms);
    // At 8.9 s the uplink has been degraded for 2.9 s, still within what is tolerated. The last
    // 100 ms make it 3 s, and by then ping 1 has waited 7000 ms, the number in the warning.
    EXPECT_FALSE(state->prefer_aoq.load());
    EXPECT_TRUE(drain(s.events).empty());
    advance(100ms);
    auto events = collect_until_closed(s.events);
    EXPECT_TRUE(state->prefer_aoq.load());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              ProviderEvent(ProviderEvent::Warning{"qwen: websocket uplink degraded (no pong for 7000 ms); switching to aoq"}));
    EXPECT_EQ(events[1], ProviderEvent(ProviderEvent::Closed{"closed by client"}));
    EXPECT_EQ(logs.find("websocket uplink degraded, switching to aoq").size(), 1u);
    advance(400ms);
    pump_until([&] { return finished(); });
    // While held, the peer reads nothing, so a finish could lie unseen in the socket. It has to be
    // released before a count of zero means anything.
    peer.release();
    pump_for(20ms);
    EXPECT_EQ(peer.finishes(), 0u);  // no "session.finish" on a hand-over
}

TEST_F(QwenSessionTask, ALatePongDegradesOnlyUntilTheNextPromptOne) {
    FakeQwenPeer peer;
    peer.after_handshake({Action::hold()});
    auto state = std::make_shared<TransportState>();
    auto s = open(peer, state);
    advance(3500ms);  // ping 1 at 2 s, not answered yet
    peer.release();   // answered now: round trip 1.5 s, a reason from this tick on
    pump_for(30ms);
    // The late pong for ping 1 took from 2 s to 3.5 s, exactly the 1500 ms limit. Ping 2 at 4 s is
    // answered at once, so the bad spell lasts about half a second and never reaches the 3 s that
    // would hand the session over.
    advance(12s);     // later pings come back at once: the clock restarts
    EXPECT_FALSE(state->prefer_aoq.load());
    EXPECT_TRUE(drain(s.events).empty());
}

TEST_F(QwenSessionTask, WithoutAFallbackDegradationIsLoggedOnceAndASilentServiceIsLost) {
    // The service stops reading, and so answers no ping.
    FakeQwenPeer peer;
    peer.after_handshake({Action::hold()});
    auto s = open(peer);
    // The uplink counts as degraded from 6 s and is reported at 9 s. The remaining 5 s show that
    // the line is not repeated and that the session carries on without an event.
    advance(14s);
    EXPECT_EQ(logs.find("websocket uplink degraded (no aoq fallback)").size(), 1u);
    EXPECT_TRUE(drain(s.events).empty());
    // 10 s after the connection's first unanswered keep-alive ping, the session ends as
    // a lost connection, which the engine reconnects.
    advance(2s);
    const auto events = collect_until_closed(s.events);
    ASSERT_GE(events.size(), 2u);
    const auto* error = std::get_if<ProviderEvent::Error>(&events[events.size() - 2].value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error.kind, ProviderError::Kind::Network);
    // Only part of the text is compared, as this test is concerned with the cause and not with the
    // exact wording around it.
    EXPECT_NE(error->error.display().find("no answer to ping"), std::string::npos) << error->error.display();
    EXPECT_EQ(logs.find("websocket uplink degraded (no aoq fallback)").size(), 1u);
    peer.release();
}

TEST_F(QwenSessionTask, AWriteStalledOnTcpGivesWayWhenTheSessionEnds) {
    // The service stops reading, so the client's writes pile up until TCP stalls them;
    // then it ends the session while a write is stuck.
    FakeQwenPeer peer;
    // One release passes only the first hold, so the peer sends session.finished and then stops
    // reading again. The second hold is what keeps the client's write stuck while the session is
    // ending.
    peer.after_handshake({Action::hold(), Action::send(R"({"type":"session.finished"})"), Action::hold()});
    auto s = open(peer);
    std::uint32_t seed = 1;
    bool stalled = false;
    for (int round = 0; round < 2000 && !stalled; ++round) {
        // Adds chunks of one second until the queue refuses one. The seed changes each time, so
        // the noise does not repeat.
        while (s.audio.try_send(noise(16000, ++seed))) {
        }
        pump_for(5ms);
        // A full queue may just mean that the uplink is busy, so it is checked again after 200 ms.
        // Only if nothing was taken in that time is the write really stuck. The cap on rounds ends
        // the loop if that never happens.
        if (!s.audio.has_room()) {
            pump_for(200ms);  // the uplink takes nothing more: its write is stuck
            stalled = !s.audio.has_room();
        }
    }
    ASSERT_TRUE(stalled) << "the connection never stalled";
    peer.release();  // the service sends session.finished and stops reading again
    EXPECT_EQ(collect_until_closed(s.events).back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
    // The stuck write gives way and the close is bounded by 300 ms.
    advance(400ms);
    // The clock has already moved past the limits, so the task needs only real time to unwind;
    // three seconds of it is the guard, and the result is asserted so that a write that never
    // gives way fails the test.
    EXPECT_TRUE(pump_until([&] { return finished(); }, 3s));
}

}  // namespace
}  // namespace qx::providers::qwen
