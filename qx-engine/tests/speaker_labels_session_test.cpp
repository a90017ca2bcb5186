// A whole session with speaker labels: the labeller thread starts with the session,
// hears the meeting audio, and ends (joined by the stop) once the "them" stream is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "qx/testing/log_capture.hpp"
#include "session_fixture.hpp"

namespace qx::engine::test {
namespace {

using namespace std::chrono_literals;

// The mock finishes a line every 4 s of audio: five of them mean well over 10 s of
// meeting audio went by, so the steady tone has closed at least one 10 s segment.
bool five_finals(const qx::testing::RecordingEventSink::Events& events) {
    int finals = 0;
    for (const auto& e : events) {
        const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value);
        if (s && s->segment.stability == Stability::Final) ++finals;
    }
    return finals >= 5;
}

TEST(SpeakerLabelsSession, LabellerRunsWithTheSessionAndTheStopWaitsForIt) {
    struct Case {
        std::string name;
        std::filesystem::path model;
        bool on;
    };
    std::vector<Case> cases = {{"a missing model", "/nonexistent/voiceprint.onnx", false}};
#ifdef QX_SPEAKER_ASSETS
    cases.push_back({"the generated model", std::filesystem::path(QX_SPEAKER_ASSETS) / "voiceprint.onnx", true});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::testing::LogCapture logs(log::Level::info);
        SessionRig rig;
        rig.parts.options.voiceprint_model = c.model;
        rig.engine = std::make_shared<Engine>(std::move(rig.parts), Settings::defaults());

        auto started = rig.run(rig.engine->start_session(zh_en_request(false)));
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_TRUE(rig.sink->wait_until(five_finals, 30s));
        ASSERT_TRUE(rig.run(rig.engine->stop_session()));

        // Whether on or off, the labeller has ended by the time the stop returns.
        if (c.on) {
            EXPECT_TRUE(logs.contains(log::Level::info, "qx_engine::speakers", "speaker labels on"));
            const auto stopped = logs.find("speaker labels stopped");
            ASSERT_EQ(stopped.size(), 1U);
            // The fake meeting audio is one steady tone: one voice at most (none when the
            // stop came before the labeller had heard a whole segment).
            const std::string speakers = *stopped[0].field("speakers");
            EXPECT_TRUE(speakers == "1" || speakers == "0") << speakers;
        } else {
            EXPECT_TRUE(logs.contains(log::Level::warn, "qx_engine::speakers", "speaker labels off"));
            EXPECT_TRUE(logs.find("speaker labels on").empty());
        }
    }
}

}  // namespace
}  // namespace qx::engine::test
