// The Qwen provider over the real bridge and connector, with the stand-in SDK playing the
// service's data channel and a fake HTTPS credential endpoint on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "qx/aoq/mac_aoq.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/providers/qwen/qwen_provider.hpp"
#include "qx/providers/qwen/qwen_session_start.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/fake_qwen_data_channel.hpp"
#include "qx/testing/fake_qwen_peer.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/queue_drain.hpp"
#include "qx/testing/temp_dir.hpp"
#include "standin_fixture.hpp"

namespace qx::aoq::testing {
namespace {

using namespace std::chrono_literals;
using providers::ProviderControl;
using providers::ProviderError;
using providers::ProviderEvent;
using providers::ProviderSession;
using providers::qwen::QwenProvider;
using qx::testing::FakeQwenDataChannel;
using qx::testing::HttpReply;
using Action = qx::testing::FakeQwenPeerAction;
using Kind = ProviderError::Kind;
using StartResult = std::expected<ProviderSession, ProviderError>;

constexpr const char* kKey = "sk-rtc-e2e";
constexpr const char* kPath = "/api/v1/webrtc/realtime";
constexpr const char* kReply =
    R"({"aoqTokenForClient":"tok-e2e","sid":"sid-e2e","clientRelayCertFingerprint":"fp-e2e",)"
    R"("clientRelayEndpoints":[{"endpoint":"relay-1","port":3478},{"endpoint":"relay-2","port":3479,"tcpPort":443}],)"
    R"("extraInfo":{"workspaceIdHash":"wsh-e2e"}})";

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

using Steady = std::chrono::steady_clock;

// Every push into the bridge: when, and how many samples.
struct PushLog {
    mutable std::mutex mutex;
    std::vector<std::pair<Steady::time_point, std::size_t>> pushes;  // guarded by mutex

    [[nodiscard]] std::vector<std::pair<Steady::time_point, std::size_t>> all() const {
        std::lock_guard lock(mutex);
        return pushes;
    }
};

// The bridge's link, with its pushes written down on the way.
class LoggedLink final : public providers::AoqLink {
public:
    LoggedLink(std::unique_ptr<providers::AoqLink> inner, std::shared_ptr<PushLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    [[nodiscard]] std::string debug() const override { return inner_->debug(); }
    std::expected<void, ProviderError> start_audio() override { return inner_->start_audio(); }
    std::expected<void, ProviderError> push_pcm(std::span<const std::int16_t> samples) override {
        {
            std::lock_guard lock(log_->mutex);
            log_->pushes.emplace_back(Steady::now(), samples.size());
        }
        return inner_->push_pcm(samples);
    }
    std::expected<void, ProviderError> send_data(std::span<const std::uint8_t> bytes) override {
        return inner_->send_data(bytes);
    }
    void take_playback(std::vector<std::int16_t>& out) override { inner_->take_playback(out); }

private:
    std::unique_ptr<providers::AoqLink> inner_;
    std::shared_ptr<PushLog> log_;
};

class LoggedConnector final : public providers::AoqConnector {
public:
    LoggedConnector(std::shared_ptr<providers::AoqConnector> inner, std::shared_ptr<PushLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    [[nodiscard]] std::string debug() const override { return inner_->debug(); }
    std::expected<std::unique_ptr<providers::AoqLink>, ProviderError> connect(
        const providers::AoqConnectRequest& request, rt::MpscSender<providers::AoqEvent> events) override {
        auto link = inner_->connect(request, std::move(events));
        if (!link) return std::unexpected(link.error());
        return std::make_unique<LoggedLink>(std::move(*link), log_);
    }

private:
    std::shared_ptr<providers::AoqConnector> inner_;
    std::shared_ptr<PushLog> log_;
};

// One 20 ms chunk of 16 kHz PCM: speech (a steady non-zero level) or silence.
providers::PcmChunk chunk_of(std::int16_t level) {
    providers::PcmChunk chunk;
    for (int i = 0; i < 320; ++i) {
        chunk.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(level) & 0xff));
        chunk.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(level) >> 8));
    }
    return chunk;
}

// What the engine's stream task does, on the real clock, on its 20 ms grid: a chunk of
// speech while `speaking(tick)` says so, nothing otherwise, and a commit where `commit(tick)`
// says so; `n` ticks in all. The instant of each tick is written to `sent`. Ticks that
// come late come back to back, as the engine then sends all the audio captured meanwhile.
boost::asio::awaitable<bool> play_engine(ProviderSession& s, int n, std::function<bool(int)> speaking,
                                         std::function<bool(int)> commit, std::vector<rt::Instant>& sent) {
    rt::Interval tick(rt::steady_runtime_clock(), 20ms, rt::MissedTick::burst);
    for (int i = 0; i < n; ++i) {
        sent.push_back(co_await tick.tick());
        if (speaking(i) && !s.audio.try_send(chunk_of(1000))) co_return false;
        if (commit(i) && !s.control.try_send(ProviderControl::Flush{})) co_return false;
    }
    co_return true;
}

class QwenOverRtc : public StandinTest, protected qx::testing::IoPump {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        ASSERT_TRUE(net::use_process_tls_roots(qx::testing::TestCa::shared().root_pem()));
        server.route("POST", kPath, HttpReply::json(200, kReply));
        play(service);
    }
    void TearDown() override {
        sdk().settle();
        StandinTest::TearDown();
    }

    // The stand-in answers as `channel`: the greeting at connect, the answers to data messages.
    static void play(FakeQwenDataChannel& channel) {
        sdk().answer_calls([&channel](const aoq_standin::Call& call) {
            std::vector<std::vector<std::uint8_t>> out;
            if (call.method == "connect") {
                for (const auto& m : channel.on_open()) out.push_back(bytes_of(m));
            } else if (call.method == "sendDataMsg") {
                for (const auto& m : channel.on_client_message(std::string(call.bytes.begin(), call.bytes.end()))) {
                    out.push_back(bytes_of(m));
                }
            }
            return out;
        });
    }

    std::shared_ptr<QwenProvider> provider(providers::ProviderCredentials::Map extra = {},
                                           std::shared_ptr<providers::AoqConnector> over = nullptr) {
        providers::ProviderCredentials::Map m = {{"apiKey", kKey},
                                                 {"baseUrl", "ws://127.0.0.1:1/api-ws/v1/realtime"},
                                                 {"aoqCredentialsUrl", server.url(kPath)},
                                                 {"transport", "aoq"}};
        for (auto& [k, v] : extra) m.insert_or_assign(k, v);
        providers::NetConfig net;
        net.aoq = over ? over : connector;
        auto p = QwenProvider::build(providers::ProviderCredentials(std::move(m)), std::move(net));
        EXPECT_TRUE(p.has_value());
        return *p;
    }

    // Starts under the engine's 12 s deadline, on the virtual clock that no one moves
    // (or with the session's timers on `session_clock`).
    StartResult open(std::shared_ptr<QwenProvider> p, rt::RuntimeClock* session_clock = nullptr) {
        rt::RuntimeClock* on = session_clock != nullptr ? session_clock : &clock;
        auto pending = start(rt::timeout(clock, 12s, providers::qwen::start_qwen_session(std::move(p), config(), {.clock = on})));
        EXPECT_TRUE(pump_until([&] { return pending->done; }));
        if (pending->error) std::rethrow_exception(pending->error);
        EXPECT_TRUE(pending->value->has_value()) << "the start ran past its deadline";
        return std::move(**pending->value);
    }
    static providers::ProviderSessionConfig config() {
        providers::ProviderSessionConfig c;
        c.target = Language::En;
        c.channel = Channel::Me;
        return c;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance(ioc, 20ms);
            pump_for(1ms);
        }
    }
    static std::vector<ProviderEvent> drain(rt::MpscReceiver<ProviderEvent>& rx) { return qx::testing::drain_queue(rx); }
    std::vector<ProviderEvent> until_closed(rt::MpscReceiver<ProviderEvent>& rx) {
        return qx::testing::collect_until(*this, rx, [](const std::vector<ProviderEvent>& seen) {
            return seen.back().is<ProviderEvent::Closed>();
        });
    }
    // Moves what is queued now into `seen`; how many were seen so far.
    std::size_t drain_into(rt::MpscReceiver<ProviderEvent>& rx) {
        for (auto& e : drain(rx)) seen.push_back(std::move(e));
        return seen.size();
    }
    bool ended() const { return !logs.find("session task finished").empty() && sdk().live_engines() == 0; }

    // A session on the real clock whose pushes into the bridge are written to `pushes`.
    ProviderSession open_real_time() {
        auto s = open(provider({}, std::make_shared<LoggedConnector>(connector, pushes)), &rt::steady_runtime_clock());
        EXPECT_TRUE(s.has_value()) << s.error().display();
        return std::move(*s);
    }
    // Plays the engine's part (see play_engine) and waits until it is done.
    std::vector<rt::Instant> play(ProviderSession& s, int ticks, std::function<bool(int)> speaking,
                                  std::function<bool(int)> commit) {
        std::vector<rt::Instant> sent;
        auto played = start(play_engine(s, ticks, std::move(speaking), std::move(commit), sent));
        EXPECT_TRUE(pump_until([&] { return played->done; }, std::chrono::milliseconds(ticks * 20) + 30s));
        EXPECT_TRUE(played->value.value_or(false));
        pump_for(300ms);  // the last frames leave
        return sent;
    }
    // When the first frame carrying speech (a non-zero sample) reached the SDK at or after `from`.
    static std::optional<Steady::time_point> first_speech_at_sdk(Steady::time_point from) {
        for (const auto& c : sdk().calls("pushAudioExternalStreamData")) {
            if (c.at >= from && std::any_of(c.bytes.begin(), c.bytes.end(), [](std::uint8_t b) { return b != 0; })) {
                return c.at;
            }
        }
        return std::nullopt;
    }
    static double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    std::shared_ptr<PushLog> pushes = std::make_shared<PushLog>();

    rt::VirtualClock clock;
    qx::testing::LogCapture logs;
    qx::testing::TempDir temp;
    std::shared_ptr<MacAoq> connector = std::make_shared<MacAoq>(temp.path() / "aoq");
    qx::testing::FakeHttpServer server{qx::testing::TestCa::shared().localhost()};
    FakeQwenDataChannel service;
    std::vector<ProviderEvent> seen;
};

TEST_F(QwenOverRtc, OpensStreamsCommitsAndFinishes) {
    service.after_handshake({Action::send(
        R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"hello"})")});
    auto s = open(provider());
    ASSERT_TRUE(s.has_value()) << s.error().display();

    // The bridge was given what the credential endpoint issued.
    const auto connects = sdk().calls("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].texts, (std::vector<std::string>{"tok-e2e", "sid-e2e", "fp-e2e", "wsh-e2e", "relay-1", "relay-2"}));
    EXPECT_EQ(*server.requests().at(0).header("x-dashscope-rtc-transport"), "moq");
    EXPECT_EQ(nlohmann::json::parse(service.session_updates().at(0))["session"]["translation"]["language"], "en");

    ASSERT_TRUE(pump_until([&] { return drain_into(s->events) >= 2; }));
    EXPECT_EQ(seen.at(0), ProviderEvent(ProviderEvent::Opened{"sess_updated"}));
    EXPECT_TRUE(seen.at(1).is<ProviderEvent::SourceText>());

    // Upstream audio reaches the SDK in 20 ms frames, as pushed.
    std::vector<std::int16_t> tone(960);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(100 + i);
    providers::PcmChunk chunk;
    for (std::int16_t v : tone) {
        chunk.push_back(static_cast<std::uint8_t>(v & 0xff));
        chunk.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    ASSERT_TRUE(s->audio.try_send(chunk).has_value());
    const std::vector<std::uint8_t> first_frame(chunk.begin(), chunk.begin() + 640);
    ASSERT_TRUE(pump_until([&] {
        for (const auto& c : sdk().calls("pushAudioExternalStreamData")) {
            if (c.bytes == first_frame) return true;
        }
        return false;
    }));

    // A commit's silence goes out tick by tick (its pacing is checked against a recording
    // link; here virtual ticks outrun the bridge's real-time pacer) and the session goes on.
    ASSERT_TRUE(s->control.try_send(ProviderControl::Flush{}).has_value());
    const auto pushes_before = sdk().calls("pushAudioExternalStreamData").size();
    ticks(60);
    EXPECT_GT(sdk().calls("pushAudioExternalStreamData").size(), pushes_before);

    // Remote speech comes down as audio events.
    aoq_standin::PlaybackFrame frame;
    frame.bytes = {0x10, 0x00, 0x20, 0x00};
    sdk().emit_playback(frame);
    ticks(1);
    (void)drain_into(s->events);
    EXPECT_EQ(seen.back(), ProviderEvent(ProviderEvent::Audio{std::nullopt, {0x10, 0x00, 0x20, 0x00}}));

    // Finishing: "session.finish" is answered, the session closes and the SDK is released.
    s->control = {};
    EXPECT_EQ(until_closed(s->events).back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
    EXPECT_EQ(service.finishes(), 1u);
    ASSERT_TRUE(pump_until([&] { return ended(); }));
}

// On the real clock: the engine speaks for 0.5 s, commits, is silent for 0.5 s and speaks
// again. The second speech is not held behind the rest of the commit's 1.2 s pause: it
// reaches the SDK as soon after it was sent as the first speech did after it was sent
// (when the bridge had to fill its 60 ms start-up reserve), give or take one pacer period.
TEST_F(QwenOverRtc, SpeechHalfASecondAfterACommitIsNotHeldBehindItsSilence) {
    auto s = open_real_time();
    const auto sent = play(s, 100, [](int i) { return i < 25 || (i >= 50 && i < 75); }, [](int i) { return i == 25; });
    const auto first = first_speech_at_sdk(sent.at(0));
    const auto again = first_speech_at_sdk(sent.at(50));
    ASSERT_TRUE(first && again);
    const auto first_delay = *first - sent.at(0);
    const auto again_delay = *again - sent.at(50);
    std::printf("speech reached the SDK %.1f ms after it was sent at the start, %.1f ms after it was sent 0.5 s "
                "after a commit\n",
                ms(first_delay), ms(again_delay));
    // Generous for a loaded machine; speech held behind the pause would be 700 ms late.
    EXPECT_LE(again_delay, first_delay + 20ms + 150ms);
    // The pause before it went out as silence, never more than 300 ms in one push.
    std::size_t silence = 0;
    for (const auto& [at, n] : pushes->all()) {
        EXPECT_LE(n, 4800U);  // 300 ms
        if (at > sent.at(25) && at < sent.at(50)) silence += n;
    }
    EXPECT_GT(silence, 0U);
    EXPECT_TRUE(logs.find("audio dropped").empty());
    s.control = {};
    EXPECT_EQ(until_closed(s.events).back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
}

// On the real clock for a minute (a test of its own, labelled slow): each second the
// engine commits, is silent for half a second and speaks for half a second. What goes
// into the bridge keeps pace with real time within 1 %: the pauses' silence is paced on
// the clock, not by counting ticks that each run a little late.
TEST_F(QwenOverRtc, DISABLED_CommitPausesAndSpeechKeepPaceWithRealTimeForAMinute) {
    auto s = open_real_time();
    const int ticks = 3000;
    const auto sent = play(s, ticks, [](int i) { return i % 50 >= 25; }, [](int i) { return i % 50 == 0; });
    const Steady::time_point from = sent.front();
    const Steady::time_point to = sent.back();
    std::uint64_t pushed = 0;
    for (const auto& [at, n] : pushes->all()) {
        if (at >= from && at <= to) pushed += n;
        EXPECT_LE(n, 4800U);  // 300 ms: a catch-up never takes the bridge past its backlog limit
    }
    const double seconds = std::chrono::duration<double>(to - from).count();
    const double pace = static_cast<double>(pushed) / (16000.0 * seconds);
    std::printf("pushed %llu samples in %.3f s: %.3f %% of real time\n", static_cast<unsigned long long>(pushed),
                seconds, 100.0 * pace);
    EXPECT_NEAR(pace, 1.0, 0.01);
    s.control = {};
    EXPECT_EQ(until_closed(s.events).back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
}

TEST_F(QwenOverRtc, MissingMicrophoneAccessEndsTheSession) {
    auto s = open(provider());
    ASSERT_TRUE(s.has_value()) << s.error().display();
    sdk().emit_error(121, "microphone permission denied");
    auto events = until_closed(s->events);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2],
              ProviderEvent(ProviderEvent::Error{
                  {Kind::Unsupported, "qwen aoq needs microphone access: microphone permission denied"}}));
    EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{"connection lost"}));
    ASSERT_TRUE(pump_until([&] { return ended(); }));
}

TEST_F(QwenOverRtc, FailedAutomaticAttemptStaysOnWebSocketAndDegradedWebSocketHandsOver) {
    // An SDK that refuses to connect: recorded, and the session runs on the WebSocket.
    {
        qx::testing::FakeQwenPeer peer({.token = kKey});
        sdk().set_result("connect", 9);
        auto refusing = provider({{"transport", "auto"}, {"baseUrl", peer.url()}});
        refusing->state()->prefer_aoq = true;
        auto ws = open(refusing);
        ASSERT_TRUE(ws.has_value()) << ws.error().display();
        EXPECT_TRUE(refusing->state()->aoq_failed.load());
        EXPECT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(sdk().live_engines(), 0);
        EXPECT_EQ(logs.find("aoq unavailable, staying on websocket").size(), 1u);
        ws->control = {};
        EXPECT_EQ(until_closed(ws->events).back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
        sdk().set_result("connect", 0);
    }

    // A degraded WebSocket session asks for RTC; the next start opens there.
    qx::testing::FakeQwenPeer peer({.token = kKey});
    peer.after_handshake({Action::hold()});
    auto p = provider({{"transport", "auto"}, {"baseUrl", peer.url()}});
    auto degraded = open(p);
    ASSERT_TRUE(degraded.has_value()) << degraded.error().display();
    for (int i = 0; i < 100 && !p->state()->prefer_aoq.load(); ++i) {
        clock.advance(ioc, 100ms);
        pump_for(3ms);
    }
    ASSERT_TRUE(p->state()->prefer_aoq.load());
    EXPECT_EQ(until_closed(degraded->events).back(), ProviderEvent(ProviderEvent::Closed{"closed by client"}));
    peer.release();

    auto rtc = open(p);
    ASSERT_TRUE(rtc.has_value()) << rtc.error().display();
    EXPECT_EQ(drain(rtc->events).at(0), ProviderEvent(ProviderEvent::Opened{"sess_updated"}));
    EXPECT_EQ(sdk().live_engines(), 1);
    EXPECT_EQ(peer.requests().size(), 1u);  // the RTC session did not touch the WebSocket
    rtc->control = {};
    EXPECT_EQ(until_closed(rtc->events).back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
    ASSERT_TRUE(pump_until([&] { return ended(); }));
}

}  // namespace
}  // namespace qx::aoq::testing
