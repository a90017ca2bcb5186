// A whole session whose streams are served by the OpenAI provider against the scripted
// OpenAI service on 127.0.0.1: the engine picks the provider from the credential store
// (a loopback baseUrl), the service's transcripts become subtitle segments, and the
// final ones are stored with the meeting.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "qx/audio/fake_backend.hpp"
#include "qx/engine/engine.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/fake_openai_peer.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/temp_dir.hpp"
#include "session_fixture.hpp"

namespace qx::engine::test {
namespace {

using namespace std::chrono_literals;
using Peer = qx::testing::FakeOpenAiPeer;
using Action = Peer::Action;

constexpr const char* kKey = "sk-e2e-7c41d09b";

std::string delta(std::string_view type, std::string_view text) {
    return std::string(R"({"type":")") + std::string(type) + R"(","delta":")" + std::string(text) + "\"}";
}

// The log capture and the service come up before the session rig and go down after it.
struct OpenAiSide {
    qx::testing::LogCapture logs;
    Peer peer;
};

struct OpenAiSessionE2E : ::testing::Test, OpenAiSide, SessionRig {
    OpenAiSessionE2E() : SessionRig(false) {
        // The service finishes sentence 0 in both transcripts at once.
        peer.after_handshake({Action::send(delta("session.input_transcript.delta", "先把交付时间表定下来。 再")),
                              Action::send(delta("session.output_transcript.delta", "Settle the schedule first. Then"))});
        credentials->set(ProviderKind::OpenAi, {{"apiKey", kKey}, {"baseUrl", peer.base_url()}},
                         providers::CredentialSource::Keychain);
    }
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

TEST_F(OpenAiSessionE2E, ThemStreamServedByOpenAiStoresItsSegments) {
    engine = std::make_shared<Engine>(std::move(parts), Settings::defaults());
    auto started = run(engine->start_session(zh_en_request(true)));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(sink->wait_until(has_final_them, 20s));
    // Audio reached the service in whole 200 ms appends.
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return !p.appends().empty(); }));
    for (const auto& a : peer.appends()) EXPECT_EQ(a.size(), 9600U);

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
    // The provider's session ended with the client's close message.
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return p.client_close().has_value(); }));
    EXPECT_EQ(peer.client_close()->reason, "client closed");

    auto page = store->list_meetings(10, 0, std::nullopt);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 1U);
    auto segments = store->list_segments(page->items[0].id);
    ASSERT_TRUE(segments);
    bool found = false;
    for (const auto& s : *segments) {
        if (s.stream != Channel::Them || s.target_text != "Settle the schedule first.") continue;
        found = true;
        EXPECT_EQ(s.source_text, "先把交付时间表定下来。");
        EXPECT_EQ(s.stability, Stability::Final);
    }
    EXPECT_TRUE(found);

    const auto requests = peer.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/v1/realtime/translations?model=gpt-realtime-translate");
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find(kKey), std::string::npos);
        for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace qx::engine::test
