// A whole session whose streams are served by the OpenAI provider against the scripted
// OpenAI service on 127.0.0.1: the engine picks the provider from the credential store
// (a loopback baseUrl), the service's transcripts become subtitle segments, and the
// final ones are stored with the meeting.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "qx/engine/engine.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/fake_openai_peer.hpp"
#include "session_e2e_fixture.hpp"

namespace qx::engine::test {
namespace {

using Peer = qx::testing::FakeOpenAiPeer;
using Action = Peer::Action;

constexpr const char* kKey = "sk-e2e-7c41d09b";

struct OpenAiService {
    Peer peer;
};

struct OpenAiSessionE2E : SessionE2E<OpenAiService> {
    OpenAiSessionE2E() {
        // The service finishes sentence 0 in both transcripts at once.
        peer.after_handshake(openai_first_sentence());
        credentials->set(ProviderKind::OpenAi, {{"apiKey", kKey}, {"baseUrl", peer.base_url()}},
                         providers::CredentialSource::Keychain);
    }
};

TEST_F(OpenAiSessionE2E, ThemStreamServedByOpenAiStoresItsSegments) {
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(zh_en_request(true)));
    // Audio reached the service in whole 200 ms appends.
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return !p.appends().empty(); }));
    for (const auto& a : peer.appends()) EXPECT_EQ(a.size(), 9600U);

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
    // The provider's session ended with the client's close message.
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return p.client_close().has_value(); }));
    EXPECT_EQ(peer.client_close()->reason, "client closed");

    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("先把交付时间表定下来。", "Settle the schedule first."));

    const auto requests = peer.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/v1/realtime/translations?model=gpt-realtime-translate");
    expect_not_logged(kKey);
}

TEST_F(OpenAiSessionE2E, AStopMidUtteranceStoresTheLineInFlight) {
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(zh_en_request(true)));
    // "再"/"Then" is on screen, unfinished; the stop tells the service it is done, and
    // the line the provider finishes then is stored with the meeting.
    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("先把交付时间表定下来。", "Settle the schedule first."));
    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("再", "Then"));
}

// The final lines, of either stream, that translate sentence 0.
std::size_t first_sentences(const qx::testing::RecordingEventSink::Events& events) {
    std::size_t n = 0;
    for (const auto& e : events) {
        if (const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value);
            s && s->segment.stability == Stability::Final && s->segment.target_text == "Settle the schedule first.") {
            ++n;
        }
    }
    return n;
}

// The service's realtime connections so far (the polish's requests left out).
std::size_t realtime_connections(const Peer& p) {
    std::size_t n = 0;
    for (const auto& r : p.requests()) n += r.target.starts_with("/v1/realtime/") ? 1U : 0U;
    return n;
}

TEST_F(OpenAiSessionE2E, AServiceThatStopsAnsweringIsLeftForANewConnection) {
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(zh_en_request(true)));
    // Both streams are connected to the service.
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return realtime_connections(p) == 2U; }));
    const std::size_t lines_before = first_sentences(sink->events());
    // One connection's service keeps the socket open but reads nothing more, so pings go
    // unanswered.
    peer.push({Action::hold()});
    // The keep-alive gives up 10 s after a ping that falls due within 5 s; the stream
    // then connects again (the margin is for a loaded machine).
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return realtime_connections(p) == 3U; }, std::chrono::seconds(20)))
        << "no new connection within 20 s of the service going quiet";
    // The new connection carries the session on: its sentence becomes a new final line.
    ASSERT_TRUE(sink->wait_until([&](const auto& events) { return first_sentences(events) > lines_before; },
                                 std::chrono::seconds(10)));
    peer.release();
    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
}

// A service that reads the audio and answers pings but sends nothing: the streams count
// their connections as lost after 20 s of unanswered speech (the fake backend's tone is
// speech throughout, played ten times real time) and connect again; once the service
// answers, the session goes on.
struct MuteOpenAiSessionE2E : SessionE2E<OpenAiService> {
    MuteOpenAiSessionE2E() {
        credentials->set(ProviderKind::OpenAi, {{"apiKey", kKey}, {"baseUrl", peer.base_url()}},
                         providers::CredentialSource::Keychain);
    }
};

TEST_F(MuteOpenAiSessionE2E, AServiceThatReadsButNeverAnswersIsLeftForANewConnection) {
    engine = std::make_shared<Engine>(std::move(parts), Settings::defaults());
    auto started = run(engine->start_session(zh_en_request(true)));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return realtime_connections(p) == 2U; }));
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return realtime_connections(p) >= 3U; }, std::chrono::seconds(25)))
        << "no new connection within 25 s of unanswered speech";
    EXPECT_FALSE(has_final_them(sink->events()));
    // (At ten times real time the 20 s of speech took under the 5 s that make a session
    // long, so the lost connection is a failed attempt, reopened after a pause.)
    bool lost = false;
    for (const auto& line : logs.lines()) {
        const std::string* error = line.field("error");
        lost = lost || (error != nullptr && *error == "network error: no answer to 20 s of speech");
    }
    EXPECT_TRUE(lost);
    // The service answers again: its sentence becomes a final line.
    peer.push(openai_only_sentence());
    ASSERT_TRUE(sink->wait_until([](const auto& events) { return first_sentences(events) > 0; },
                                 std::chrono::seconds(10)));
    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
}

}  // namespace
}  // namespace qx::engine::test
