// A Volcengine session against the scripted service on 127.0.0.1: the opening (headers,
// StartSession, the wait for SessionStarted) and the running session (audio frames,
// control items, the service's events), every limit on the virtual clock.

#include "qx/providers/seed/seed_session.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <functional>
#include <cstring>

#include "qx/net/tls_client_config.hpp"
#include "qx/providers/seed/seed_open.hpp"
#include "qx/providers/seed/seed_provider.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_seed_peer.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/queue_drain.hpp"
#include "qx/testing/test_ca.hpp"
#include "qx/uuid.hpp"

namespace qx::providers::seed {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeSeedPeer;
using qx::testing::SeedResponse;
using Action = FakeSeedPeer::Action;
using Kind = ProviderError::Kind;
using E = ProviderEvent;
using OpenResult = std::expected<ProviderSession, ProviderError>;

// The fake service records requests under their wire number, so an `Event` must be converted
// before it can be looked up there.
constexpr std::int32_t ev(Event e) { return static_cast<std::int32_t>(e); }

// Two kinds of time are at work. The pump functions let the loopback I/O run without moving
// `clock`, and `clock.advance` moves the session's limits. A test therefore pumps until the
// session has reached its wait and advances afterwards.
class SeedSessionTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    // The test root has to be in place before the first connection, because the client checks the
    // fake service's certificate against the process-wide roots.
    void SetUp() override { ASSERT_TRUE(net::use_process_tls_roots(qx::testing::TestCa::shared().root_pem())); }

    // `baseUrl` is overwritten with the peer's own address. Passing `creds` replaces the default
    // map as a whole, so a test with app credentials sends no API key.
    std::shared_ptr<SeedProvider> provider(const FakeSeedPeer& peer, ProviderCredentials::Map creds = {{"apiKey", "k-1"}}) {
        creds["baseUrl"] = peer.url();
        auto p = SeedProvider::build(ProviderCredentials(std::move(creds)), NetConfig{});
        EXPECT_TRUE(p);
        return *p;
    }

    // Starts the opening without waiting for it, which lets a test move the clock while the
    // opening is still pending.
    std::shared_ptr<qx::testing::Pending<OpenResult>> begin_open(std::shared_ptr<SeedProvider> p,
                                                                  ProviderSessionConfig c) {
        return start(open_seed_session(std::move(p), std::move(c), {.clock = &clock}));
    }
    OpenResult open(std::shared_ptr<SeedProvider> p, ProviderSessionConfig c) {
        auto pending = begin_open(std::move(p), std::move(c));
        pump_until([&] { return pending->done; });
        // A refused opening is an ordinary result and is returned; an exception thrown inside the
        // coroutine is raised again here so that the test fails with its text.
        if (pending->error) std::rethrow_exception(pending->error);
        return std::move(*pending->value);
    }
    // Throws instead of asserting, because the fatal gtest assertions can be used only in
    // functions that return void.
    ProviderSession open_ok(std::shared_ptr<SeedProvider> p, ProviderSessionConfig c) {
        auto r = open(std::move(p), std::move(c));
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(*r);
    }

    // Pumps the io_context until the service's records satisfy `pred`.
    bool until(const FakeSeedPeer& peer, const std::function<bool(const FakeSeedPeer&)>& pred) {
        return pump_until([&] { return pred(peer); });
    }

    // The result includes the Closed event itself, so `back()` is the reason for the end and the
    // entries before it are what led there.
    std::vector<ProviderEvent> collect_until_closed(rt::MpscReceiver<ProviderEvent>& rx) {
        return qx::testing::collect_until(*this, rx, [](const std::vector<ProviderEvent>& seen) {
            return seen.back().is<E::Closed>();
        });
    }

    static ProviderSessionConfig text_config(Language source = Language::Zh, Language target = Language::En) {
        ProviderSessionConfig c;
        c.source = source;
        c.target = target;
        return c;
    }

    // The session gets the address of this clock and it stands still until a test advances it, so
    // no limit runs out by itself on a slow machine.
    rt::VirtualClock clock;
};

TEST_F(SeedSessionTest, OpensWithKeyAndSpeechRequest) {
    FakeSeedPeer peer({.api_key = "k-1"});
    ProviderSessionConfig c = text_config();
    c.speech_wanted = true;
    c.glossary = {{"Kubernetes", std::string("K8s")}, {"gRPC", std::nullopt}};
    ProviderSession s = open_ok(provider(peer), c);

    // Opened is the sole event, since this request gives rise to no warning. It carries the
    // session id, which is compared with the id in StartSession below.
    const auto events = qx::testing::drain_queue(s.events);
    ASSERT_EQ(events.size(), 1U);
    const std::string session_id = std::get<E::Opened>(events[0].value).name;
    const auto parsed = Uuid::parse(session_id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version(), 4);

    // Upgrade headers: the key, the resource and a fresh connect id.
    const auto upgrade = peer.requests().at(0);
    // `header` gives a pointer that is null when the header is absent, hence the dereference for
    // headers that must be there and the comparison with nullptr for those that must not.
    EXPECT_EQ(*upgrade.header("x-api-key"), "k-1");
    EXPECT_EQ(upgrade.header("x-api-app-id"), nullptr);
    EXPECT_EQ(*upgrade.header("x-api-resource-id"), "volc.service_type.10053");
    const std::string connect_id = *upgrade.header("x-api-connect-id");
    EXPECT_TRUE(Uuid::parse(connect_id));
    // The connection and the session get separate ids; using one for both would fail here.
    EXPECT_NE(connect_id, session_id);
    EXPECT_EQ(upgrade.target, "/api/v4/ast/v2/translate");

    const auto start = peer.requests_of(ev(Event::StartSession)).at(0);
    EXPECT_EQ(start.session_id, session_id);
    // StartSession describes the input as 16 kHz, 16-bit mono but holds no samples; they follow in
    // the audio requests.
    ASSERT_TRUE(start.source_audio);
    EXPECT_EQ(start.source_audio->format, "wav");
    EXPECT_EQ(start.source_audio->codec, "raw");
    EXPECT_EQ(start.source_audio->rate, 16000);
    EXPECT_EQ(start.source_audio->bits, 16);
    EXPECT_EQ(start.source_audio->channel, 1);
    EXPECT_EQ(start.source_audio->binary_data, "");
    // An output format is sent because speech was asked for; a text session leaves this part out.
    ASSERT_TRUE(start.target_audio);
    EXPECT_EQ(start.target_audio->format, "pcm");
    EXPECT_EQ(start.target_audio->rate, 24000);
    ASSERT_TRUE(start.params);
    EXPECT_EQ(start.params->mode, "s2s");
    EXPECT_EQ(start.params->source_language, "zh");
    EXPECT_EQ(start.params->target_language, "en");
    // No voice was chosen, so the first stock voice goes out by name.
    EXPECT_EQ(start.params->voice, "zh_female_vv_uranus_bigtts");
    EXPECT_EQ(start.params->speech_option, 20);
    EXPECT_FALSE(start.params->auto_detect);
    ASSERT_TRUE(start.params->has_corpus);
    // gRPC has no target and so maps to itself. The hot words are the source terms, which is why
    // Kubernetes is listed there and K8s is not.
    EXPECT_EQ(start.params->glossary,
              (std::vector<std::pair<std::string, std::string>>{{"Kubernetes", "K8s"}, {"gRPC", "gRPC"}}));
    EXPECT_EQ(start.params->hot_words, (std::vector<std::string>{"Kubernetes", "gRPC"}));
}

TEST_F(SeedSessionTest, OpensWithAppCredentialsCloningAndDetectedSource) {
    // The peer is set up with app credentials, so the opening succeeds just when both values
    // arrive in the upgrade headers.
    FakeSeedPeer peer({.app_id = "app-7", .access_key = "ak-9"});
    ProviderSessionConfig c = text_config(Language::Auto, Language::En);
    c.speech_wanted = true;
    c.channel = Channel::Me;
    c.voice = VoiceChoice{VoiceChoice::Cloned{}};
    ProviderSession s = open_ok(provider(peer, {{"appId", "app-7"}, {"accessToken", "ak-9"}}), c);
    (void)s;

    const auto upgrade = peer.requests().at(0);
    EXPECT_EQ(upgrade.header("x-api-key"), nullptr);
    EXPECT_EQ(*upgrade.header("x-api-app-key"), "app-7");
    const auto params = *peer.requests_of(ev(Event::StartSession)).at(0).params;
    // An undetected source changes both codes: the target was given as En but goes out as `zhen`,
    // together with the auto-detect flag.
    EXPECT_EQ(params.source_language, "zhen");
    EXPECT_EQ(params.target_language, "zhen");
    EXPECT_EQ(params.auto_detect, true);
    EXPECT_EQ(params.voice, "");                  // the service clones the speaker
    // The plan holds 0 for this channel, and the start request then has no speech option.
    EXPECT_EQ(params.speech_option, std::nullopt);  // "me" channel
    // The config has no glossary, so the corpus is left out of the request.
    EXPECT_FALSE(params.has_corpus);
}

TEST_F(SeedSessionTest, TextModeAndTheCloningWarningFollowOpened) {
    FakeSeedPeer peer;
    ProviderSessionConfig c = text_config(Language::Ko, Language::Zh);
    c.speech_wanted = true;
    c.voice = VoiceChoice{VoiceChoice::Cloned{}};
    ProviderSession s = open_ok(provider(peer), c);
    const auto events = qx::testing::drain_queue(s.events);
    // The warning arises while the plan is made, before there is a connection, but it is held back
    // until after Opened. A reader of the queue can therefore rely on Opened being the first
    // event.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_TRUE(events[0].is<E::Opened>());
    EXPECT_EQ(events[1], ProviderEvent{E::Warning{"seed: live voice cloning is not available for ko → zh; using a stock voice"}});

    // A second peer for a plain text session: with no speech wanted the request has neither an
    // output format nor a voice.
    FakeSeedPeer text_peer;
    ProviderSession t = open_ok(provider(text_peer), text_config());
    (void)t;
    const auto start = text_peer.requests_of(ev(Event::StartSession)).at(0);
    EXPECT_FALSE(start.target_audio);
    EXPECT_EQ(start.params->mode, "s2t");
    EXPECT_EQ(start.params->voice, "");
}

TEST_F(SeedSessionTest, OpeningFailures) {
    qx::testing::LogCapture logs;
    struct Case {
        std::string label;
        qx::testing::FakeSeedPeerOptions options;
        ProviderError error;
        // True where the upgrade went through and the service then answered StartSession with
        // something other than SessionStarted. A refused upgrade is returned as an error without
        // this log line.
        bool logged;  // "session start failed"
    };
    std::vector<Case> cases;
    // The peer expects another key than the "k-1" that `provider` sends, so it refuses the upgrade
    // with its JSON body, which ends up in the message as it stands.
    cases.push_back({"refused key", {.api_key = "other"}, {Kind::Auth, R"(seed rejected the credentials: {"error":"requested grant not found"})"}, false});
    cases.push_back({"rate limited", {.refuse_status = 429, .refuse_body = "slow"}, {Kind::RateLimited, "slow"}, false});
    cases.push_back({"failed session",
                     {.instead_of_started = SeedResponse{.event = 153, .status = 45000081, .message = "expired"}},
                     {Kind::SessionEnded, "seed status 45000081: expired"},
                     true});
    // An answer without status or message is still a failure: the missing status reads as 0, which
    // gives the text "seed status 0: " with nothing after the colon.
    cases.push_back({"canceled without meta",
                     {.instead_of_started = SeedResponse{.event = 151}},
                     {Kind::Protocol, "seed status 0: "},
                     true});
    for (auto& c : cases) {
        // Starts the count afresh, so a line logged by the case before cannot be taken for one of
        // this case.
        logs.clear();
        FakeSeedPeer peer(c.options);
        auto r = open(provider(peer), text_config());
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label;
        EXPECT_EQ(logs.find("session start failed").size(), c.logged ? 1U : 0U) << c.label;
        // After a failed start the connection is already up, so the client has to close it itself.
        // With a refused upgrade there is no WebSocket to close.
        if (c.logged) {
            // The socket is closed with the failure.
            EXPECT_TRUE(until(peer, [](const FakeSeedPeer& p) { return p.client_close().has_value(); }))
                << c.label;
        }
    }
    for (const auto& line : logs.lines()) {
        for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find("k-1"), std::string::npos) << name;
    }
}

TEST_F(SeedSessionTest, UnansweredStartTimesOutAfterTenSeconds) {
    FakeSeedPeer peer({.silent_after_start = true});
    auto pending = begin_open(provider(peer), text_config());
    ASSERT_TRUE(pump_until([&] { return !peer.requests_of(ev(Event::StartSession)).empty(); }));
    // The peer can see StartSession before the client has begun to wait for the answer. Without
    // this pump the clock might move first, and the ten seconds would then count from the later
    // moment.
    pump_for(5ms);
    // Tests both sides of the limit: at 9999 ms the opening is still pending, and one more
    // millisecond ends it.
    clock.advance(ioc, 9999ms);
    pump_for(5ms);
    EXPECT_FALSE(pending->done);
    clock.advance(ioc, 1ms);
    pump_until([&] { return pending->done; });
    ASSERT_FALSE(*pending->value);
    EXPECT_EQ(pending->value->error(), (ProviderError{Kind::Network, "timed out waiting for SessionStarted"}));
}

TEST_F(SeedSessionTest, AudioGoesOutInWholeFramesAndFlushPadsWithSilence) {
    FakeSeedPeer peer;
    ProviderSession s = open_ok(provider(peer), text_config());
    // A frame is 2560 bytes. Three chunks of 640 make 1920, and the 1000 bytes that follow bring
    // the total to 2920: one whole frame and 360 bytes left over.
    std::vector<std::uint8_t> chunk(640, 0x11);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.audio.try_send(chunk));
    ASSERT_TRUE(s.audio.try_send(std::vector<std::uint8_t>(1000, 0x22)));
    // Just one frame may go out at this point; the rest is held until more audio, a flush or the
    // end arrives.
    ASSERT_TRUE(until(peer, [](const FakeSeedPeer& p) { return p.audio_frames().size() == 1; }));
    // The frame runs across the chunk borders: 1920 bytes of the first three chunks and then 640
    // of the fourth.
    std::string first(1920, '\x11');
    first.append(640, '\x22');
    EXPECT_EQ(peer.audio_frames()[0], first);

    // 360 bytes wait; a flush pads them and adds 13 silent frames.
    ASSERT_TRUE(s.control.try_send(ProviderControl::Flush{}));
    // The total is 1 whole frame, 1 padded frame and 13 silent ones. The padding is 2200 zero
    // bytes, since 360 + 2200 = 2560.
    ASSERT_TRUE(until(peer, [](const FakeSeedPeer& p) { return p.audio_frames().size() == 15; }));
    const auto frames = peer.audio_frames();
    std::string padded(360, '\x22');
    padded.append(2200, '\0');
    EXPECT_EQ(frames[1], padded);
    for (std::size_t i = 2; i < frames.size(); ++i) EXPECT_EQ(frames[i], std::string(2560, '\0'));
    // Audio requests name their session but do not repeat the settings from StartSession.
    const auto task = peer.requests_of(ev(Event::TaskRequest)).at(0);
    EXPECT_FALSE(task.params);
    EXPECT_TRUE(task.session_id);

    // End: FinishSession (nothing pending), the service completes, the session closes.
    ASSERT_TRUE(s.control.try_send(ProviderControl::End{}));
    // The fake service answers FinishSession here, so the session ends with the service's own
    // completion and the clock need not move.
    auto events = collect_until_closed(s.events);
    EXPECT_EQ(events.back(), ProviderEvent{E::Closed{"session finished"}});
    EXPECT_EQ(peer.requests_of(ev(Event::FinishSession)).size(), 1U);
    // The flush left nothing pending, so the end adds no further frame.
    EXPECT_EQ(peer.audio_frames().size(), 15U);
    ASSERT_TRUE(until(peer, [](const FakeSeedPeer& p) { return p.client_close().has_value(); }));
}

TEST_F(SeedSessionTest, EndSendsThePartialFrameAndWaitsAtMostForTheServiceEnd) {
    // The peer takes FinishSession without answering it, which leaves the client's own limit as
    // the way out.
    FakeSeedPeer peer({.answer_finish = false});
    ProviderSession s = open_ok(provider(peer), text_config());
    ASSERT_TRUE(s.audio.try_send(std::vector<std::uint8_t>(100, 0x33)));
    // The audio has to be taken off its queue before End is sent. Control items go first, so with
    // both queued the End would overtake these 100 bytes and they would not be sent.
    pump_for(5ms);
    ASSERT_TRUE(s.control.try_send(ProviderControl::End{}));
    ASSERT_TRUE(until(peer, [](const FakeSeedPeer& p) { return !p.requests_of(102).empty(); }));
    std::string padded(100, '\x33');
    padded.append(2460, '\0');
    // End pads the partial frame, 100 + 2460 = 2560 bytes, but unlike a flush adds no silent
    // frames after it.
    EXPECT_EQ(peer.audio_frames(), std::vector<std::string>{padded});
    // Gives the session time to begin its wait after the finish; the 1200 ms count from there.
    pump_for(5ms);
    // At 1199 ms the connection must still be open, and the next millisecond closes it.
    clock.advance(ioc, 1199ms);
    pump_for(10ms);
    EXPECT_FALSE(peer.client_close());
    clock.advance(ioc, 1ms);
    auto events = collect_until_closed(s.events);
    // The reason tells the two endings apart: "closed by client" when the wait ran out, "session
    // finished" when the service completed.
    EXPECT_EQ(events.back(), ProviderEvent{E::Closed{"closed by client"}});
    ASSERT_TRUE(until(peer, [](const FakeSeedPeer& p) { return p.client_close().has_value(); }));
}

// The engine lets go of a stopping session's queues at once; when the session's end
// comes before the uplink got to the finish (here: the next event finds no receiver), the
// finish still goes out before the close.
TEST_F(SeedSessionTest, ASessionEndedBeforeItsFinishStillSendsItBeforeTheClose) {
    FakeSeedPeer peer;
    ProviderSession s = open_ok(provider(peer), text_config());
    { auto gone = std::move(s.events); }
    // This text is the event that finds no receiver and so ends the session, although no End was
    // sent.
    peer.push({Action::respond({.event = 651, .text = "你好", .speaker = "s1"})});
    ASSERT_TRUE(s.audio.try_send(std::vector<std::uint8_t>(2560, 0x33)));
    ASSERT_TRUE(until(peer, [](const FakeSeedPeer& p) { return p.client_close().has_value(); }));
    // Exactly one: the finish must neither be skipped nor be sent a second time by the closing
    // path.
    EXPECT_EQ(peer.requests_of(ev(Event::FinishSession)).size(), 1U);
}

TEST_F(SeedSessionTest, ControlItemsGoBeforeQueuedAudio) {
    // Both queues hold an item when the session looks at them again after a glossary update.
    const auto queue = [](ProviderSession& s, ProviderControl last) {
        ASSERT_TRUE(s.control.try_send(ProviderControl::UpdateGlossary{}));
        ASSERT_TRUE(s.audio.try_send(std::vector<std::uint8_t>(kFrameBytes, 0x44)));
        ASSERT_TRUE(s.control.try_send(std::move(last)));
    };
    {
        FakeSeedPeer peer;
        ProviderSession s = open_ok(provider(peer), text_config());
        queue(s, ProviderControl::Flush{});
        // The flush finds no partial frame to pad, so it sends its 13 silent frames, and the
        // queued audio follows as the fourteenth.
        ASSERT_TRUE(until(peer, [](const FakeSeedPeer& p) { return p.audio_frames().size() == 14; }));
        const auto frames = peer.audio_frames();
        // Were the audio taken first, frame 0 would hold 0x44 and the silence would come after it.
        EXPECT_EQ(frames[0], std::string(kFrameBytes, '\0'));
        EXPECT_EQ(frames[13], std::string(kFrameBytes, '\x44'));
    }
    {
        FakeSeedPeer peer;
        ProviderSession s = open_ok(provider(peer), text_config());
        // End takes effect before the audio queued ahead of it.
        queue(s, ProviderControl::End{});
        auto events = collect_until_closed(s.events);
        EXPECT_EQ(events.back(), ProviderEvent{E::Closed{"session finished"}});
        EXPECT_EQ(peer.requests_of(ev(Event::FinishSession)).size(), 1U);
        EXPECT_TRUE(peer.audio_frames().empty());  // the queued audio is never sent
    }
}

TEST_F(SeedSessionTest, GlossaryUpdatesAreSentWithTheMode) {
    FakeSeedPeer peer;
    ProviderSession s = open_ok(provider(peer), text_config());
    // A closed audio queue is not an end, unlike a closed control queue, which stops the session.
    s.audio.reset();  // the engine stops feeding audio: the session goes on
    std::vector<GlossaryPair> many;
    for (int i = 0; i < 1200; ++i) many.push_back({"t" + std::to_string(i), std::nullopt});
    // Over the limit: 1000 entries are sent, no room remains for hot words, and 200 pairs are
    // reported as dropped.
    ASSERT_TRUE(s.control.try_send(ProviderControl::UpdateGlossary{many}));
    // An update with no pairs must still be sent, with a corpus that is present but empty. At the
    // start of a session an empty glossary leaves the corpus out instead.
    ASSERT_TRUE(s.control.try_send(ProviderControl::UpdateGlossary{{}}));
    ASSERT_TRUE(until(peer, [](const FakeSeedPeer& p) { return p.requests_of(201).size() == 2; }));
    const auto updates = peer.requests_of(ev(Event::UpdateConfig));
    // An update repeats the mode along with the corpus; the languages are not repeated, as the
    // empty source language below shows.
    EXPECT_EQ(updates[0].params->mode, "s2t");
    EXPECT_EQ(updates[0].params->glossary.size(), 1000U);
    EXPECT_TRUE(updates[0].params->hot_words.empty());
    EXPECT_TRUE(updates[1].params->has_corpus);  // present but empty
    EXPECT_TRUE(updates[1].params->glossary.empty());
    EXPECT_EQ(updates[1].params->source_language, "");
    // Opened is still in the queue, so events are read until the warning turns up.
    auto events = qx::testing::collect_until(*this, s.events, [](const std::vector<ProviderEvent>& seen) {
        return seen.back().is<E::Warning>();
    });
    EXPECT_EQ(events.back(), ProviderEvent{E::Warning{"seed: glossary truncated to 1000 entries (200 dropped)"}});
}

// Copies the floats as they lie in memory, four bytes for each sample in the host's byte order, to
// serve as audio data from the fake service.
std::string f32_bytes(std::vector<float> samples) {
    std::string out(samples.size() * 4, '\0');
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

TEST_F(SeedSessionTest, ServiceEventsBecomeProviderEvents) {
    FakeSeedPeer peer;
    // The script mixes in messages that must leave no trace: a text message, bytes that cannot be
    // decoded, and the events 653, 351 and 154. None of them ends the session or appears among the
    // expected events.
    peer.after_handshake({
        Action::respond({.event = 651, .text = "你好", .speaker = "s1"}),
        Action::send("not binary"),
        Action::send_binary("\xff\xff"),
        Action::respond({.event = 653}),
        Action::respond({.event = 654, .text = "Hello"}),
        Action::respond({.event = 652, .text = "你好。", .speaker = "s1", .detected_language = "zh-CN"}),
        Action::respond({.event = 655, .text = "Hello."}),
        Action::respond({.event = 350, .data = f32_bytes({0.5f})}),
        Action::respond({.event = 351}),
        Action::respond({.event = 154, .status = kStatusOk, .billing = {{"second", 1.5f}}}),
        Action::close(4000, "bye"),
    });
    // With an auto-detected source the language of the texts can change along the way: it is Auto
    // in the first one and Zh once the service reports "zh-CN".
    ProviderSessionConfig c = text_config(Language::Auto, Language::En);
    c.speech_wanted = true;
    ProviderSession s = open_ok(provider(peer), c);
    auto events = collect_until_closed(s.events);
    // Source and target texts share one item id, and the target takes over the speaker of the
    // source. Final follows when both sides are stable, and audio that comes later still belongs
    // to seed-1. The sample 0.5 becomes 0.5 * 32768 = 16384 = 0x4000, low byte first: 00 40. The
    // session id is random, so it is copied from the actual Opened event.
    const std::vector<ProviderEvent> expected = {
        E::Opened{std::get<E::Opened>(events.at(0).value).name},
        E::SourceText{.item_id = "seed-1", .text = "你好", .speaker = "s1", .language = Language::Auto, .stable = false},
        E::TargetText{.item_id = "seed-1", .text = "Hello", .speaker = "s1", .stable = false},
        E::SourceText{.item_id = "seed-1", .text = "你好。", .speaker = "s1", .language = Language::Zh, .stable = true},
        E::TargetText{.item_id = "seed-1", .text = "Hello.", .speaker = "s1", .stable = true},
        E::Final{"seed-1"},
        E::Audio{"seed-1", {0x00, 0x40}},
        E::Error{ProviderError{Kind::SessionEnded, "server closed the connection: 4000 bye"}},
        E::Closed{"closed by server"},
    };
    EXPECT_EQ(events, expected);
}

TEST_F(SeedSessionTest, ConnectionEndsAreMapped) {
    struct Case {
        Action action;
        // What must follow the Final of the open item: first the error, then Closed with its
        // reason.
        std::vector<ProviderEvent> tail;
    };
    // A dropped connection is a Network error, while a close without a code counts as the service
    // ending the session and leaves the text after the colon empty. A failed session gets its kind
    // from its status, here Network for 55000000.
    const std::vector<Case> cases = {
        {Action::drop(),
         {E::Error{ProviderError{Kind::Network, "connection closed"}}, E::Closed{"connection closed"}}},
        {Action::close_without_code(),
         {E::Error{ProviderError{Kind::SessionEnded, "server closed the connection: "}}, E::Closed{"closed by server"}}},
        {Action::respond({.event = 153, .status = 55000000, .message = "internal error"}),
         {E::Error{ProviderError{Kind::Network, "seed status 55000000: internal error"}}, E::Closed{"session failed"}}},
    };
    for (const auto& c : cases) {
        FakeSeedPeer peer;
        // The text opens an item that the service never completes, so the session has to finish it
        // by itself when the connection ends.
        peer.after_handshake({Action::respond({.event = 651, .text = "hi"}), c.action});
        ProviderSession s = open_ok(provider(peer), text_config());
        auto events = collect_until_closed(s.events);
        // Guards the step back of three from `end()` below; Opened and the source text come before
        // the tail.
        ASSERT_GE(events.size(), 4U);
        std::vector<ProviderEvent> tail(events.end() - 3, events.end());
        // The Final comes before the error, so a reader has the item completed before it learns
        // why the session ended.
        std::vector<ProviderEvent> expected = {E::Final{"seed-1"}};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(tail, expected);
    }
}

TEST_F(SeedSessionTest, StoppedWhileTheEngineIsSlowFlushesTheEnd) {
    FakeSeedPeer peer;
    std::vector<Action> burst;
    burst.push_back(Action::respond({.event = 651, .text = "x"}));
    // 600 messages are more than the queue's 512 places, so the downlink is sure to get stuck
    // while nobody reads.
    for (int i = 0; i < 600; ++i) burst.push_back(Action::respond({.event = 999, .status = 1, .message = "w"}));
    peer.after_handshake(std::move(burst));
    ProviderSession s = open_ok(provider(peer), text_config());
    // The event queue fills up (512); the downlink waits for room.
    ASSERT_TRUE(pump_until([&] { return s.events.size() == kEventQueueCapacity; }));
    pump_for(20ms);
    // The engine stops the session: its control queue closes.
    s.control.reset();
    pump_for(20ms);
    // Nothing has been read from the full queue yet, so the wait runs out and the session ends as
    // "closed by client".
    clock.advance(ioc, 1200ms);  // the wait for the service's own end
    pump_for(20ms);
    // Taking out what is queued makes room again. The events of the ending must come through now
    // rather than be lost because the queue was full when the session stopped.
    auto first = qx::testing::drain_queue(s.events);
    auto rest = collect_until_closed(s.events);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), ProviderEvent{E::Closed{"closed by client"}});
    // The item opened by the first text is still completed, and its Final comes directly before
    // Closed.
    EXPECT_EQ(rest[rest.size() - 2], ProviderEvent{E::Final{"seed-1"}});
}

}  // namespace
}  // namespace qx::providers::seed
