// Whole sessions with speaker labels. Without a usable model the labeller is off and the
// session runs as usual. With the generated model, the meeting speaks in two generated
// voices and the Qwen provider (against the scripted service on 127.0.0.1) reports where
// each stretch of speech begins and ends: the stored meeting holds lines of two different
// speakers, also when the labeller is still behind the meeting audio as the session stops.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/audio/stream_counters.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/testing/fake_managed_credentials.hpp"
#include "qx/testing/fake_qwen_peer.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/thread_name.hpp"
#include "session_e2e_fixture.hpp"
#include "session_fixture.hpp"
#include "speaker_test_support.hpp"

namespace qx::engine::test {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hang: every wait below ends at the event it waits for.
constexpr std::chrono::seconds kGuard{180};
// The thread the speaker labeller runs on.
constexpr std::string_view kLabellerThread = "speaker-labels";

// The mock finishes a line every 4 s of audio: five of them mean well over 10 s of
// meeting audio went by.
bool five_finals(const qx::testing::RecordingEventSink::Events& events) {
    int finals = 0;
    for (const auto& e : events) {
        const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value);
        if (s && s->segment.stability == Stability::Final) ++finals;
    }
    return finals >= 5;
}

TEST(SpeakerLabelsSession, WithoutAUsableModelLabelsAreOffAndTheSessionRuns) {
    qx::testing::LogCapture logs(log::Level::info);
    SessionRig rig;
    rig.parts.options.voiceprint_model = "/nonexistent/voiceprint.onnx";
    rig.engine = std::make_shared<Engine>(std::move(rig.parts), Settings::defaults());

    auto started = rig.run(rig.engine->start_session(zh_en_request(false)));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(rig.sink->wait_until(five_finals, kGuard));
    ASSERT_TRUE(rig.run(rig.engine->stop_session()));

    EXPECT_TRUE(logs.contains(log::Level::warn, "qx_engine::speakers", "speaker labels off"));
    EXPECT_TRUE(logs.find("speaker labels on").empty());
}

// ---------------------------------------------------------------------------------------
// Two voices.

using Peer = qx::testing::FakeQwenPeer;

constexpr const char* kToken = "acct-token-7d02aa";
// The service reports one stretch of speech per this much audio it received.
constexpr std::uint64_t kItemMs = 2000;

// The scripted service's answers to the audio it receives: every kItemMs of audio, one
// item that spans it (speech started and stopped), its transcript and its translation.
// It cannot hear who speaks; the labeller tells that from the audio.
Peer::Options::AudioAnswerer items_every_two_seconds() {
    auto next = std::make_shared<std::uint64_t>(0);  // items reported so far
    return [next](const qx::testing::OggPageSeen& page) {
        std::vector<std::string> out;
        const std::uint64_t heard_ms = page.granule / 48;  // Opus granules count 48 kHz samples
        while ((*next + 1) * kItemMs <= heard_ms) {
            const std::uint64_t k = ++*next;
            const std::uint64_t start = (k - 1) * kItemMs;
            out.push_back(fmt::format(
                R"({{"type":"input_audio_buffer.speech_started","item_id":"i{}","audio_start_ms":{}}})", k, start));
            out.push_back(fmt::format(
                R"({{"type":"input_audio_buffer.speech_stopped","item_id":"i{}","audio_end_ms":{}}})", k, start + kItemMs));
            out.push_back(fmt::format(
                R"({{"type":"conversation.item.input_audio_transcription.completed","item_id":"i{0}","transcript":"Satz {0}.","language":"de"}})",
                k));
            out.push_back(fmt::format(
                R"({{"type":"conversation.item.created","previous_item_id":"i{0}","item":{{"id":"o{0}","role":"assistant"}}}})",
                k));
            out.push_back(fmt::format(R"({{"type":"response.text.done","item_id":"o{0}","text":"Sentence {0}."}})", k));
        }
        return out;
    };
}

struct TwoVoiceServices {
    Peer them{{.token = kToken,
               .responder = [](const qx::testing::WsUpgradeRequest&, const std::string&) {
                   return items_every_two_seconds();
               }}};
    Peer me{{.token = kToken}};
    std::shared_ptr<qx::testing::FakeManagedCredentials> managed =
        std::make_shared<qx::testing::FakeManagedCredentials>();
};

// Forwards every event to the recording sink, but holds the labeller where it labels: the
// first line it labels, on its own thread, stays in emit until released, as a slow user
// interface would; meanwhile the meeting audio piles up in the labeller's queue. A
// labelled line another thread emits (a line made after its speaker was known, by the
// stream's handler on the engine's thread) goes through: holding that thread would hold
// the whole engine.
class HoldFirstLabel final : public EventSink {
public:
    explicit HoldFirstLabel(std::shared_ptr<qx::testing::RecordingEventSink> inner) : inner_(std::move(inner)) {}

    void emit(UiEvent event) override {
        bool hold = false;
        if (const auto* s = std::get_if<UiEvent::SegmentUpdate>(&event.value);
            s && s->segment.speaker && s->segment.speaker->id.starts_with('v') &&
            qx::current_thread_name() == kLabellerThread) {
            std::lock_guard lock(mutex_);
            hold = !held_;
            held_ = true;
        }
        inner_->emit(std::move(event));
        if (!hold) return;
        std::unique_lock lock(mutex_);
        cv_.notify_all();
        cv_.wait_for(lock, kGuard, [&] { return released_; });
    }

    bool wait_held(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return held_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::shared_ptr<qx::testing::RecordingEventSink> inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;      // guarded by mutex_
    bool released_ = false;  // guarded by mutex_
};

// The meeting: a male and a female voice taking turns, two sentences each, with a pause
// after each sentence; about 20 s, looped by the fake backend.
std::vector<float> two_voice_meeting(const std::filesystem::path& voices) {
    std::vector<float> meeting;
    for (const char* sentence : {"m1", "f1", "m2", "f2"}) {
        qx::speaker::test::append(meeting, qx::speaker::test::read_wav(voices / (std::string(sentence) + ".wav")));
        qx::speaker::test::append(meeting, qx::speaker::test::silence(0.8, 48000));
    }
    return meeting;
}

// The fake backend, keeping the meeting capture's counters: the frames its ring had no
// room for among them.
class CountingBackend final : public ForwardingBackend {
public:
    using ForwardingBackend::ForwardingBackend;
    std::string debug() const override { return inner->debug(); }
    StreamResult open_meeting_capture(const audio::MeetingTarget& t, std::unique_ptr<audio::CaptureSink> s) override {
        meeting = s->counters();
        return inner->open_meeting_capture(t, std::move(s));
    }
    // Set on the engine's thread as the session starts; read once it has stopped.
    std::shared_ptr<audio::StreamCounters> meeting;
};

struct TwoVoiceSession : SessionE2E<TwoVoiceServices> {
    TwoVoiceSession() {
        credentials->set(ProviderKind::Qwen, {{"managed", "1"}}, providers::CredentialSource::Keychain);
        managed->set_ws_for(Channel::Them, providers::WsCredentials{them.url(), Secret(kToken)});
        managed->set_ws_for(Channel::Me, providers::WsCredentials{me.url(), Secret(kToken)});
        parts.net.managed = managed;
        parts.sink = held;
    }

    std::shared_ptr<HoldFirstLabel> held = std::make_shared<HoldFirstLabel>(sink);
};

// How many final "them" lines were published.
std::size_t final_them_lines(const qx::testing::RecordingEventSink::Events& events) {
    std::set<std::string> ids;
    for (const auto& e : events) {
        if (const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value);
            s && s->segment.stream == Channel::Them && s->segment.stability == Stability::Final) {
            ids.insert(s->segment.id);
        }
    }
    return ids.size();
}

TEST_F(TwoVoiceSession, TheStoredMeetingHoldsLinesOfBothVoices) {
    const auto assets = qx::speaker::test::assets();
    if (!assets) GTEST_SKIP() << "no generated model and voices (python3-onnx, espeak-ng or sox missing)";
    // The meeting plays at its own pace, not ten times faster: at ten times real time a
    // stream tick only 0.2 s late (a loaded machine, a sanitizer's build) lets the
    // capture's 2 s ring run over, and the audio it drops reaches neither the labeller
    // nor the service. Cut that way, a piece of the second voice passes as the first, and
    // the labels come out as one voice, or as the first voice renamed (v2 and v3, where a
    // re-clustering in between named the group holding both after the second voice).
    auto backend_options = audio::FakeBackend::default_options();
    backend_options.meeting_audio = two_voice_meeting(*assets / "voices");
    auto capture = std::make_shared<CountingBackend>(std::make_shared<audio::FakeBackend>(backend_options));
    parts.backend = capture;
    parts.options.voiceprint_model = *assets / "voiceprint.onnx";
    engine = std::make_shared<Engine>(std::move(parts), Settings::defaults());

    auto started = run(engine->start_session(StartSessionRequest{.languages = LanguagePair{Language::En, Language::De},
                                                                 .channels = ChannelState{},
                                                                 .save_transcript = true,
                                                                 .meeting_bundle_id = std::nullopt}));
    ASSERT_TRUE(started) << started.error().message;

    // The first voice has been told apart and its first line labelled; the labeller now
    // waits on the screen while the rest of the meeting (both voices, the lines of eight
    // items) reaches the service and piles up in the labeller's queue.
    ASSERT_TRUE(held->wait_held(kGuard));
    ASSERT_TRUE(sink->wait_until([](const auto& events) { return final_them_lines(events) >= 8; }, kGuard));

    // The stop: once the session's end has reached the service, the screen lets go. The
    // labeller still has the queued audio to go through before the meeting is recorded.
    auto stopping = std::async(std::launch::async, [&] { return run(engine->stop_session()); });
    ASSERT_TRUE(them.wait_until([](const Peer& p) { return p.finishes() >= 1; }, kGuard));
    held->release();
    auto stopped = stopping.get();
    ASSERT_TRUE(stopped) << stopped.error().message;

    // The labeller heard the whole meeting: the two voices, as v1 and v2. Should it not
    // have, the message says what was lost (the capture's frames, the labeller's queue).
    std::set<std::string> speakers;
    for (const auto& s : stored_them_segments()) {
        if (s.speaker) speakers.insert(s.speaker->id);
    }
    ASSERT_NE(capture->meeting, nullptr);
    const std::uint64_t dropped = capture->meeting->dropped_frames.load();
    const bool labeller_dropped = !logs.find("speaker labels behind, dropping audio").empty();
    EXPECT_EQ(speakers, (std::set<std::string>{"v1", "v2"}))
        << "the capture dropped " << dropped << " frames, the labeller " << (labeller_dropped ? "some" : "none");
    const auto labels_stopped = logs.find("speaker labels stopped");
    ASSERT_EQ(labels_stopped.size(), 1U);
    EXPECT_EQ(*labels_stopped[0].field("speakers"), "2");
}

}  // namespace
}  // namespace qx::engine::test
