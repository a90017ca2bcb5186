// A whole session whose "them" stream is served by the Gemini provider against the
// scripted Gemini service on 127.0.0.1: the service drops the connection in the middle
// of the stream, the provider resumes the service's session on a new connection, and
// both translated lines are stored as final segments with the meeting.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qx/engine/engine.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/fake_gemini_peer.hpp"
#include "session_e2e_fixture.hpp"

namespace qx::engine::test {
namespace {

using Peer = qx::testing::FakeGeminiPeer;
using Action = Peer::Action;

constexpr const char* kKey = "AIza-e2e-90c3d1";

std::string transcripts(std::string_view source, std::string_view target) {
    nlohmann::json j{{"serverContent",
                      {{"inputTranscription", {{"text", source}}},
                       {"outputTranscription", {{"text", target}}}}}};
    return j.dump();
}

struct GeminiService {
    Peer peer{{.api_key = kKey}};
};

struct GeminiSessionE2E : SessionE2E<GeminiService> {
    // `then`: what the service does after sentence 0. By default it stops reading (and
    // answering pings) until released, then drops the connection.
    explicit GeminiSessionE2E(std::vector<Action> then = {Action::hold(), Action::drop()}) {
        // After the first audio: sentence 0 in both transcripts and the start of sentence
        // 1; once the test has seen sentence 0 as a final line, the connection is gone.
        // (Dropped at once, the connection could take the transcripts with it: a write
        // that meets the reset ends the client's reading before it has read them.)
        std::vector<Action> first{Action::send(transcripts("先把交付时间表定下来。 再", "Settle the schedule first. Then"))};
        first.insert(first.end(), then.begin(), then.end());
        peer.push(std::move(first));
        credentials->set(ProviderKind::Gemini, {{"apiKey", kKey}, {"baseUrl", peer.url()}},
                         providers::CredentialSource::Keychain);
    }

    // A session of the "them" stream alone, until sentence 0 is a final line. No polish:
    // with a Gemini key it would go to the vendor's own chat service, outside this machine.
    void start_them_alone() {
        StartSessionRequest request = zh_en_request(true);
        request.channels.speak_mode = SpeakMode::Off;
        Settings settings = Settings::defaults();
        settings.polish_enabled = false;
        start_until_final_them(request, settings);
    }

    // The provider resumed the service's session with its handle on a new connection,
    // and the rest of sentence 1, sent there, becomes a final line (the stop records
    // final lines only, so the test waits for that, not for a partial).
    void expect_resumed_and_going_on(std::chrono::seconds reconnect_limit) {
        ASSERT_TRUE(peer.wait_until([](const Peer& p) { return p.connections() >= 2; }, reconnect_limit));
        const auto setup = nlohmann::json::parse(peer.setups().at(1))["setup"];
        EXPECT_EQ(setup["sessionResumption"], nlohmann::json({{"handle", "handle-0"}}));
        // The answer goes out after the next message the service reads. A connection left
        // behind may still be reading what the client sent it before: while the line has
        // not come, each newer connection gets the answer again.
        const auto budget_final = [](const qx::testing::RecordingEventSink::Events& events) {
            return std::any_of(events.begin(), events.end(), [](const auto& e) {
                const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value);
                return s != nullptr && s->segment.stability == Stability::Final &&
                       s->segment.target_text.find("budget") != std::string::npos;
            });
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::size_t answered_from = 0;  // the connections there were at the last answer
        while (!budget_final(sink->events()) && std::chrono::steady_clock::now() < until) {
            if (peer.connections() > answered_from) {
                answered_from = peer.connections();
                peer.push({Action::send(transcripts("把预算定下来。", " fix the budget."))});
            }
            (void)sink->wait_until(budget_final, std::chrono::milliseconds(200));
        }
        ASSERT_TRUE(budget_final(sink->events()));
    }
};

// The service stops reading during a quiet spell of the meeting (its audio is silence):
// the keep-alive, not unanswered speech, finds the connection lost.
struct GeminiQuietServiceE2E : GeminiSessionE2E {
    GeminiQuietServiceE2E() : GeminiSessionE2E({Action::hold()}) {
        parts.backend = std::make_shared<audio::FakeBackend>(quiet_backend_options());
    }
};

TEST_F(GeminiSessionE2E, TheSessionSurvivesADroppedConnectionWithoutLosingAFinalLine) {
    ASSERT_NO_FATAL_FAILURE(start_them_alone());
    peer.release();
    ASSERT_NO_FATAL_FAILURE(expect_resumed_and_going_on(std::chrono::seconds(10)));
    for (const auto& in : peer.inputs()) {
        if (!in.stream_end) {
            EXPECT_LE(in.audio.size(), 3200U);
        }
    }

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;

    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("先把交付时间表定下来。", "Settle the schedule first."));
    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("再把预算定下来。", "Then fix the budget."));
    EXPECT_EQ(peer.requests()[0].target, std::string("/ws/live?key=") + kKey);
    expect_not_logged(kKey);
}

TEST_F(GeminiQuietServiceE2E, AServiceThatStopsAnsweringIsResumedOnANewConnection) {
    ASSERT_NO_FATAL_FAILURE(start_them_alone());
    // The service keeps the socket open but reads nothing more, so pings go unanswered:
    // the connection counts as lost (10 s after a ping that falls due within 5 s) and the
    // session is resumed elsewhere (the margin is for a loaded machine).
    ASSERT_NO_FATAL_FAILURE(expect_resumed_and_going_on(std::chrono::seconds(20)));
    peer.release();

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("先把交付时间表定下来。", "Settle the schedule first."));
    // The start of sentence 1 was closed on the provider's own timer while the service
    // was quiet; its rest, sent after the resumption, is a line of its own.
    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("再", "Then"));
    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("把预算定下来。", "fix the budget."));
}

// The service reads on and answers pings, but sends nothing after sentence 0 while the
// meeting goes on speaking: after 20 s of unanswered speech (the fake backend's tone,
// ten times real time) the stream tells the provider, which resumes the session.
struct GeminiMuteServiceE2E : GeminiSessionE2E {
    GeminiMuteServiceE2E() : GeminiSessionE2E({}) {}
};

TEST_F(GeminiMuteServiceE2E, AServiceThatAnswersNoSpeechIsResumedOnANewConnection) {
    ASSERT_NO_FATAL_FAILURE(start_them_alone());
    ASSERT_NO_FATAL_FAILURE(expect_resumed_and_going_on(std::chrono::seconds(25)));
    // One resumption for each 20 s of speech the service left unanswered. On a busy
    // machine the answer may come only after several, and once the provider has used its
    // resumptions up the stream opens a new session: what the silence meets first is a
    // resumption of the service's session, not a new one.
    const auto lines = logs.lines();
    const auto first = [&lines](std::string_view message) {
        return std::find_if(lines.begin(), lines.end(), [message](const auto& l) { return l.message == message; }) -
               lines.begin();
    };
    const auto resumed = first("connection lost; resuming session");
    ASSERT_LT(resumed, std::ssize(lines));
    EXPECT_LT(resumed, first("stream ended, reconnecting"));
    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("先把交付时间表定下来。", "Settle the schedule first."));
}

}  // namespace
}  // namespace qx::engine::test
