// A whole session whose "them" stream is served by the Qwen provider against the
// scripted Qwen service on 127.0.0.1, with credentials brokered by the account (the
// fake ManagedCredentials hands out the service URL and a token): the service's texts
// become subtitle segments and the final ones are stored with the meeting.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qx/audio/fake_backend.hpp"
#include "qx/engine/engine.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/fake_managed_credentials.hpp"
#include "qx/testing/fake_qwen_peer.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Peer = qx::testing::FakeQwenPeer;
using Action = Peer::Action;

constexpr const char* kToken = "acct-token-5e21f0";

struct QwenSessionE2E : ::testing::Test {
    QwenSessionE2E() {
        auto fast = audio::FakeBackend::default_options();
        fast.fast = true;
        auto opened = store::Store::open(dir.path() / "qx.db");
        EXPECT_TRUE(opened);
        store = *opened;
        // The service recognises and translates one sentence of the meeting.
        them.after_handshake({
            Action::send(R"({"type":"input_audio_buffer.speech_started","item_id":"i1","audio_start_ms":0})"),
            Action::send(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"Wir legen zuerst den Zeitplan fest.","language":"de"})"),
            Action::send(R"({"type":"conversation.item.created","previous_item_id":"i1","item":{"id":"o1","role":"assistant"}})"),
            Action::send(R"({"type":"response.text.delta","item_id":"o1","delta":"We settle the schedule first."})"),
            Action::send(R"({"type":"response.text.done","item_id":"o1","text":"We settle the schedule first."})"),
            Action::send(R"({"type":"response.done","response":{"status":"completed","output":[{"id":"o1"}]}})"),
        });
        // Only the account brokers Qwen: the marker key, no key of the user's own.
        credentials->set(ProviderKind::Qwen, {{"managed", "1"}}, providers::CredentialSource::Keychain);
        managed->set_ws_for(Channel::Them, providers::WsCredentials{them.url(), Secret(kToken)});
        managed->set_ws_for(Channel::Me, providers::WsCredentials{me.url(), Secret(kToken)});
        parts.backend = std::make_shared<audio::FakeBackend>(fast);
        parts.store = store;
        parts.credentials = credentials;
        parts.sink = sink;
        parts.net.managed = managed;
        parts.options.mock_allowed = false;
        runner = std::thread([this] { ioc.run(); });
    }
    ~QwenSessionE2E() override {
        if (engine) {
            if (engine->state().status != SessionStatus::Idle) (void)run(engine->stop_session());
            engine->shutdown_token().cancel();
        }
        work.reset();
        // Everything the session started must end with it; fail (rather than hang) when
        // the io_context still has work after a generous grace. The grace is longer than
        // the connection's own 5 s limit on a closing handshake, which the scripted
        // service (it keeps its end of the socket open) can run into.
        for (int i = 0; i < 1500 && !ioc.stopped(); ++i) std::this_thread::sleep_for(10ms);
        if (!ioc.stopped()) {
            ADD_FAILURE() << "the io_context still had work 15 s after the session ended";
            ioc.stop();
        }
        runner.join();
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(ioc, std::move(op), asio::use_future).get();
    }

    qx::testing::LogCapture logs;
    Peer them{{.token = kToken}};
    Peer me{{.token = kToken}};
    qx::testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<qx::testing::FakeCredentialStore> credentials = std::make_shared<qx::testing::FakeCredentialStore>();
    std::shared_ptr<qx::testing::FakeManagedCredentials> managed =
        std::make_shared<qx::testing::FakeManagedCredentials>();
    std::shared_ptr<qx::testing::RecordingEventSink> sink = std::make_shared<qx::testing::RecordingEventSink>();
    EngineParts parts;
    std::shared_ptr<Engine> engine;
    asio::io_context ioc{2};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread runner;
};

bool has_final_them(const qx::testing::RecordingEventSink::Events& events) {
    for (const auto& e : events) {
        if (const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value);
            s && s->segment.stream == Channel::Them && s->segment.stability == Stability::Final) {
            return true;
        }
    }
    return false;
}

TEST_F(QwenSessionE2E, ThemStreamServedByQwenStoresItsSegments) {
    engine = std::make_shared<Engine>(std::move(parts), Settings::defaults());
    auto started = run(engine->start_session(StartSessionRequest{.languages = LanguagePair{Language::En, Language::De},
                                                                 .channels = ChannelState{},
                                                                 .save_transcript = true,
                                                                 .meeting_bundle_id = std::nullopt}));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(sink->wait_until(has_final_them, 20s));
    // The meeting's audio reached the service as Ogg Opus pages.
    ASSERT_TRUE(them.wait_until([](const Peer& p) { return p.pages().size() >= 3; }));
    EXPECT_EQ(them.pages()[0].packets.at(0).substr(0, 8), "OpusHead");

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;

    auto page = store->list_meetings(10, 0, std::nullopt);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 1U);
    auto segments = store->list_segments(page->items[0].id);
    ASSERT_TRUE(segments);
    bool found = false;
    for (const auto& s : *segments) {
        if (s.stream != Channel::Them || s.target_text != "We settle the schedule first.") continue;
        found = true;
        EXPECT_EQ(s.source_text, "Wir legen zuerst den Zeitplan fest.");
        EXPECT_EQ(s.stability, Stability::Final);
    }
    EXPECT_TRUE(found);

    // The account's URL was used as given, with its token, for the "them" stream.
    const auto requests = them.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/api-ws/v1/realtime");
    const auto asked = managed->ws_requests();
    EXPECT_NE(std::find(asked.begin(), asked.end(), Channel::Them), asked.end());
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find(kToken), std::string::npos);
        for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find(kToken), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace qx::engine::test
