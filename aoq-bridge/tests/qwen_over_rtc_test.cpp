// The Qwen provider over the real bridge and connector, with the stand-in SDK playing the
// service's data channel and a fake HTTPS credential endpoint on 127.0.0.1.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qx/aoq/mac_aoq.hpp"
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

    std::shared_ptr<QwenProvider> provider(providers::ProviderCredentials::Map extra = {}) {
        providers::ProviderCredentials::Map m = {{"apiKey", kKey},
                                                 {"baseUrl", "ws://127.0.0.1:1/api-ws/v1/realtime"},
                                                 {"aoqCredentialsUrl", server.url(kPath)},
                                                 {"transport", "aoq"}};
        for (auto& [k, v] : extra) m.insert_or_assign(k, v);
        providers::NetConfig net;
        net.aoq = connector;
        auto p = QwenProvider::build(providers::ProviderCredentials(std::move(m)), std::move(net));
        EXPECT_TRUE(p.has_value());
        return *p;
    }

    // Starts under the engine's 12 s deadline, on the virtual clock that no one moves.
    StartResult open(std::shared_ptr<QwenProvider> p) {
        auto pending = start(rt::timeout(clock, 12s, providers::qwen::start_qwen_session(std::move(p), config(), {.clock = &clock})));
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
