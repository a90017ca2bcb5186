#pragma once

// What the end-to-end session tests share: a whole session (SessionRig) whose streams are
// served by a provider against scripted services on 127.0.0.1, and the checks of what such
// a session leaves behind.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qx/engine/engine.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/fake_openai_peer.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "session_fixture.hpp"

namespace qx::engine::test {

// Whether a final "them" segment was published.
inline bool has_final_them(const qx::testing::RecordingEventSink::Events& events) {
    for (const auto& e : events) {
        if (const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value);
            s && s->segment.stream == Channel::Them && s->segment.stability == Stability::Final) {
            return true;
        }
    }
    return false;
}

// A transcript delta message of the OpenAI service (`type` names the transcript).
inline std::string openai_delta(std::string_view type, std::string_view text) {
    return std::string(R"({"type":")") + std::string(type) + R"(","delta":")" + std::string(text) + "\"}";
}

// What the scripted OpenAI service sends after the handshake: sentence 0 finished in
// both transcripts at once ("先把交付时间表定下来。" as "Settle the schedule first."),
// each followed by the start of the next sentence. That rest stays pending until the
// provider closes it on its own timer (a few seconds of the session's real time later),
// when it becomes a second final line ("再" as "Then").
inline std::vector<qx::testing::FakeOpenAiPeer::Action> openai_first_sentence() {
    using Action = qx::testing::FakeOpenAiPeer::Action;
    return {Action::send(openai_delta("session.input_transcript.delta", "先把交付时间表定下来。 再")),
            Action::send(openai_delta("session.output_transcript.delta", "Settle the schedule first. Then"))};
}

// The same sentence 0 with nothing after it: both transcripts end with the sentence, so
// the provider closes it (after its short delay) and nothing is left pending; the
// session has exactly one line per stream however long it runs.
inline std::vector<qx::testing::FakeOpenAiPeer::Action> openai_only_sentence() {
    using Action = qx::testing::FakeOpenAiPeer::Action;
    return {Action::send(openai_delta("session.input_transcript.delta", "先把交付时间表定下来。")),
            Action::send(openai_delta("session.output_transcript.delta", "Settle the schedule first."))};
}

struct CapturedLogs {
    qx::testing::LogCapture logs;
};

// The rig of a session without the mock provider, next to the log capture and the scripted
// `Services` (a test's struct holding them), which come up before the rig and go down
// after it.
template <class Services>
struct SessionE2E : ::testing::Test, CapturedLogs, Services, SessionRig {
    SessionE2E() : SessionRig(false) {
        // Everything the session started must end with it. The grace is longer than the
        // connection's own 5 s limit on a closing handshake, which a scripted service (it
        // keeps its end of the socket open) can run into.
        work_limit = std::chrono::seconds(15);
    }

    // Makes the engine with `settings` and starts a session, which publishes a final
    // "them" segment.
    void start_until_final_them(const StartSessionRequest& request, Settings settings = Settings::defaults()) {
        engine = std::make_shared<Engine>(std::move(parts), std::move(settings));
        auto started = run(engine->start_session(request));
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_TRUE(sink->wait_until(has_final_them, std::chrono::seconds(20)));
    }

    // The stored "them" segments of the one meeting stored (none, with a failure, when
    // there is not exactly one meeting).
    std::vector<Segment> stored_them_segments() {
        auto page = store->list_meetings(10, 0, std::nullopt);
        if (!page || page->items.size() != 1U) {
            ADD_FAILURE() << "expected one stored meeting";
            return {};
        }
        auto segments = store->list_segments(page->items[0].id);
        if (!segments) {
            ADD_FAILURE() << "segments cannot be listed";
            return {};
        }
        std::vector<Segment> out;
        for (auto& s : *segments) {
            if (s.stream == Channel::Them) out.push_back(std::move(s));
        }
        return out;
    }

    // The one meeting stored holds the final "them" segment translating `source` as `target`.
    void expect_final_them_stored(std::string_view source, std::string_view target) {
        bool found = false;
        for (const auto& s : stored_them_segments()) {
            if (s.target_text != target) continue;
            found = true;
            EXPECT_EQ(s.source_text, source);
            EXPECT_EQ(s.stability, Stability::Final);
        }
        EXPECT_TRUE(found);
    }

    // No log line or field holds `secret`.
    void expect_not_logged(std::string_view secret) {
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.message.find(secret), std::string::npos);
            for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find(secret), std::string::npos) << name;
        }
    }
};

}  // namespace qx::engine::test
