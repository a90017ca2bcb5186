/*
 * Opens audio graphs on a scripted fake backend and checks where sound is routed, what failed or
 * late openings leave behind, and how the watch task reports the voice I/O's result. The backend
 * forwards to a FakeBackend and adds errors per opening, a gate that holds back the voice I/O, and
 * a flag for its stream's destruction. The voice I/O opens on a thread of its own, so the tests
 * take its reply or poll before they look at results. The watch tests at the end need no graph:
 * they settle a reply by hand and run the task on a local io_context.
 */
#include "qx/engine/audio_graph.hpp"
#include "qx/engine/voice_io_watch.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "qx/audio/capture_sink.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/engine/stream_meter.hpp"
#include "qx/testing/eventually.hpp"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using audio::AudioError;
using audio::AudioStream;
using audio::CaptureSink;
using audio::FakeBackend;
using audio::RenderSource;

using qx::testing::eventually;

// A stream that reports when it is destroyed, around a fake stream.
class TrackedStream final : public AudioStream {
public:
    // The flag is shared because it has to outlive the stream: the test reads it after the stream
    // is gone.
    TrackedStream(std::unique_ptr<AudioStream> inner, std::shared_ptr<std::atomic<bool>> destroyed)
        : inner_(std::move(inner)), destroyed_(std::move(destroyed)) {}
    ~TrackedStream() override {
        // Members are destroyed after the destructor's body, so without this reset the flag would
        // be set while the fake stream still existed. In this order, true means the inner stream
        // is gone too.
        inner_.reset();
        destroyed_->store(true);
    }
    std::string debug() const override { return inner_->debug(); }
    std::expected<void, AudioError> stop() override { return inner_->stop(); }
    bool is_running() const override { return inner_->is_running(); }

private:
    std::unique_ptr<AudioStream> inner_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

// The fast fake backend, with failures and a gate in front of the voice I/O.
class ScriptedBackend final : public audio::AudioBackend {
public:
    // Both inputs are handed to a fake that runs in fast mode, not at real-time pace.
    explicit ScriptedBackend(std::vector<float> meeting, std::vector<float> mic) {
        auto options = FakeBackend::default_options();
        options.meeting_audio = std::move(meeting);
        options.mic_audio = std::move(mic);
        options.fast = true;
        fake = std::make_shared<FakeBackend>(std::move(options));
    }

    // An error set in one of these three makes the matching opening fail without reaching the
    // fake. They are plain fields read by the openings, so a test sets them before it opens the
    // graph.
    std::optional<AudioError> meeting_error;
    std::optional<AudioError> feed_error;
    std::optional<AudioError> voice_io_error;
    // Public so that a test can read what was played, or put in a fake with other options before
    // opening.
    std::shared_ptr<FakeBackend> fake;
    // Goes from false to true when a voice I/O stream is destroyed and is not reset, so it serves
    // one opening per backend.
    std::shared_ptr<std::atomic<bool>> voice_io_destroyed = std::make_shared<std::atomic<bool>>(false);

    // Call it before audio_graph_open; an opener that has already passed the gate is not held.
    void hold_voice_io() {
        std::lock_guard lock(gate_mutex_);
        gate_open_ = false;
    }
    void release_voice_io() {
        {
            std::lock_guard lock(gate_mutex_);
            gate_open_ = true;
        }
        // Notified after the inner scope has released the mutex, so the woken opener does not run
        // straight into a held lock.
        gate_cv_.notify_all();
    }

    std::string debug() const override { return "ScriptedBackend"; }
    std::expected<std::vector<audio::MeetingApp>, AudioError> meeting_apps() override { return fake->meeting_apps(); }
    audio::PermissionPair permissions() override { return fake->permissions(); }
    std::expected<audio::PermissionStatus, AudioError> request_permission(audio::PermissionKind k) override {
        return fake->request_permission(k);
    }
    audio::DeviceSnapshot devices() override { return fake->devices(); }
    audio::AccessibilityPrefs accessibility_prefs() override { return fake->accessibility_prefs(); }
    std::expected<std::vector<audio::OutputDevice>, AudioError> output_devices() override {
        return fake->output_devices();
    }
    void set_preferred_output(std::optional<std::string> uid) override { fake->set_preferred_output(std::move(uid)); }
    StreamResult open_meeting_capture(const audio::MeetingTarget& t, std::unique_ptr<CaptureSink> sink) override {
        if (meeting_error) return std::unexpected(*meeting_error);
        return fake->open_meeting_capture(t, std::move(sink));
    }
    StreamResult open_voice_io(std::unique_ptr<CaptureSink> mic, std::unique_ptr<RenderSource> listening) override {
        {
            std::unique_lock lock(gate_mutex_);
            // The wait gives up the mutex while it sleeps, which lets release_voice_io take it.
            // Testing the flag also covers a gate that was opened earlier and spurious wakeups.
            // The scope ends the lock before the opening goes on.
            gate_cv_.wait(lock, [&] { return gate_open_; });
        }
        if (voice_io_error) return std::unexpected(*voice_io_error);
        auto stream = fake->open_voice_io(std::move(mic), std::move(listening));
        // A failed opening is passed on unwrapped, so the destruction flag stays false when there
        // was no stream.
        if (!stream) return stream;
        return std::make_unique<TrackedStream>(std::move(*stream), voice_io_destroyed);
    }
    StreamResult open_virtual_mic_feed(std::unique_ptr<RenderSource> source) override {
        if (feed_error) return std::unexpected(*feed_error);
        return fake->open_virtual_mic_feed(std::move(source));
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    // Open from the start, so tests that do not care about timing need no release.
    bool gate_open_ = true;
};

// Waits for the voice I/O's reply on a plain thread.
std::optional<VoiceIoResult> wait_reply(AudioGraph& graph) {
    boost::asio::io_context io;
    // The result has two layers: the optional says whether a reply came, the expected inside it
    // whether the opening worked. The io_context is local to the call, so run drives this one
    // coroutine and returns when it has finished.
    auto fut = boost::asio::co_spawn(io, graph.voice_io_reply.recv(), boost::asio::use_future);
    io.run();
    return fut.get();
}

const audio::MeetingTarget kZoom{audio::MeetingTarget::BundleId{"us.zoom.xos"}};

TEST(AudioGraphTest, RoutesCaptureToTheStreamRingsAndMixesBothOutputs) {
    // The inputs are constant levels, 0.5 for the meeting and 0.25 for the microphone, so the
    // value of a mixed sample tells what went into it.
    auto backend = std::make_shared<ScriptedBackend>(std::vector<float>(480, 0.5F), std::vector<float>(480, 0.25F));
    AudioControls controls;
    auto graph = audio_graph_open(kZoom, backend, controls);
    ASSERT_TRUE(graph.has_value());
    // The feed is opened before audio_graph_open returns and can be checked at once, unlike the
    // voice I/O, whose outcome arrives by the reply.
    EXPECT_NE(graph->feed, nullptr);
    EXPECT_FALSE(graph->feed_error.has_value());
    auto reply = wait_reply(*graph);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->has_value());
    EXPECT_TRUE(eventually([&] { return graph->voice_io->has_stream(); }));

    // The stream tasks' rings receive the captured audio.
    ASSERT_TRUE(eventually([&] {
        return graph->meeting_stream.queued() >= 4800 && graph->microphone_stream.queued() >= 4800;
    }));
    std::vector<float> block(480);
    graph->meeting_stream.read(block);
    EXPECT_EQ(block[0], 0.5F);
    graph->microphone_stream.read(block);
    EXPECT_EQ(block[0], 0.25F);
    // At 48,000 frames a second, 96,000 frames are 2 s of captured audio and 1,440,000 are 30 s of
    // queued speech.
    EXPECT_EQ(graph->meeting_stream.capacity(), 96000u);
    EXPECT_EQ(graph->speak_queue.capacity(), 1440000u);

    // Translated speech over the original audio in the listening output, over the
    // microphone in the feed.
    controls.listen_original->store(0.2F);
    // One second of speech goes to each output, with opposite signs, so a queue wired to the wrong
    // output would not satisfy the counts below.
    graph->listen_queue.push(std::vector<float>(48000, 0.5F));
    graph->speak_queue.push(std::vector<float>(48000, -0.5F));
    // Each speech sample is heard once, alone or over the other input.
    const auto count = [](const std::vector<float>& v, float x) {
        // Float sums need not equal the literal exactly. The tolerance of 0.0001 is far below the
        // smallest gap between the expected levels, the 0.1 between 0.5 and 0.6.
        return std::count_if(v.begin(), v.end(), [x](float s) { return std::abs(s - x) < 1e-4F; });
    };
    // In the listening output speech appears as 0.5 alone or as 0.5 + 0.2 * 0.5 = 0.6 over the
    // original; in the feed as -0.5 or as -0.5 + 0.25 = -0.25. The two counts must add up to
    // exactly 48,000 for each output, which fails when a sample is lost or played twice.
    ASSERT_TRUE(eventually([&] {
        const auto heard = backend->fake->playback();
        const auto fed = backend->fake->virtual_mic();
        return count(heard, 0.5F) + count(heard, 0.5F + 0.2F * 0.5F) == 48000 &&
               count(fed, -0.5F) + count(fed, -0.5F + 1.0F * 0.25F) == 48000;
    }));
    EXPECT_GT(count(backend->fake->playback(), 0.5F + 0.2F * 0.5F), 0);  // speech + original at 0.2
    EXPECT_GT(count(backend->fake->playback(), 0.2F * 0.5F), 0);         // the original alone
    EXPECT_GT(count(backend->fake->virtual_mic(), -0.25F), 0);          // speech + microphone at 1.0

    graph->close();
    EXPECT_TRUE(graph->voice_io->is_closed());
    // Read without polling: close has destroyed the voice I/O stream by the time it returns.
    EXPECT_TRUE(backend->voice_io_destroyed->load());
    EXPECT_EQ(graph->meeting_capture, nullptr);
    // The counters outlive the capture that fed them. The fake runs fast, so a capture still going
    // would move the count within the 20 ms wait.
    const auto frames = graph->meeting_counters->frames.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(graph->meeting_counters->frames.load(), frames);
}

// The meeting capture is the one opening whose failure makes audio_graph_open itself fail; a
// failed feed is recorded in the graph, and a failed voice I/O comes with the reply.
TEST(AudioGraphTest, AMeetingCaptureFailureIsTheResult) {
    auto backend = std::make_shared<ScriptedBackend>(std::vector<float>{}, std::vector<float>{});
    backend->meeting_error = AudioError{AudioError::MeetingAppNotFound{"pid 7"}};
    auto graph = audio_graph_open(audio::MeetingTarget{audio::MeetingTarget::Pid{7}}, backend, AudioControls{});
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error(), backend->meeting_error);
    // The one remaining owner is the test's own pointer.
    EXPECT_EQ(backend.use_count(), 1);  // no opener thread holds the backend
}

// A missing driver costs the feed alone: the graph opens, the error is kept in feed_error, and the
// voice I/O still succeeds.
TEST(AudioGraphTest, WithoutTheFeedTheSessionRunsAndTheMicrophonePassthroughOverflows) {
    auto backend = std::make_shared<ScriptedBackend>(std::vector<float>(480, 0.1F), std::vector<float>(480, 0.1F));
    backend->feed_error = AudioError{AudioError::DriverNotInstalled{}};
    auto graph = audio_graph_open(kZoom, backend, AudioControls{});
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(graph->feed, nullptr);
    EXPECT_EQ(graph->feed_error, backend->feed_error);
    ASSERT_TRUE(wait_reply(*graph).value().has_value());

    // Nothing reads the 0.5 s passthrough ring: past it every block is dropped there,
    // while the stream ring (drained here) loses nothing.
    std::vector<float> sink(96000);
    // The condition drains the stream ring each time it is polled, with a buffer as large as the
    // ring's 96,000 frames, so one read can empty it.
    ASSERT_TRUE(eventually([&] {
        graph->microphone_stream.read(sink);
        return graph->microphone_counters->dropped_frames.load() >= 4800;
    }));
    graph->close();
    const auto mic = graph->microphone_counters;
    // The passthrough keeps its first 0.5 s, 24,000 frames, and loses the rest: after 28,800
    // captured frames, 4,800 are dropped. Compared after close, when both counters stand still.
    EXPECT_EQ(mic->dropped_frames.load(), mic->frames.load() - 24000);
}

TEST(AudioGraphTest, AVoiceIoThatOpensAfterTheSessionEndedIsStoppedAtOnce) {
    auto backend = std::make_shared<ScriptedBackend>(std::vector<float>(480, 0.1F), std::vector<float>(480, 0.1F));
    // Held before the graph opens, so the opener is sure to be waiting at the gate when the
    // session ends.
    backend->hold_voice_io();
    auto graph = audio_graph_open(kZoom, backend, AudioControls{});
    ASSERT_TRUE(graph.has_value());
    // Returns while the gate is still shut, which shows that close does not wait for the opener;
    // if it did, the release on the next line would not be reached.
    graph->close();
    backend->release_voice_io();
    auto reply = wait_reply(*graph);
    ASSERT_TRUE(reply.has_value());
    // The reply reports that opening worked, even though the closed slot handed the stream back
    // and the opener dropped it. A successful reply therefore does not mean that the slot holds a
    // stream.
    EXPECT_TRUE(reply->has_value());
    EXPECT_TRUE(backend->voice_io_destroyed->load());  // dropped by the opener before it replied
    EXPECT_FALSE(graph->voice_io->has_stream());
}

TEST(AudioGraphTest, TheMeetingOriginalRingFillsUntilListeningStartsThenPlaysOnlyTheNewest100Ms) {
    // Real-time pace here (10 ms blocks): the 0.5 s ring absorbs any scheduling delay.
    auto options = FakeBackend::default_options();
    options.meeting_audio = std::vector<float>(480, 0.1F);
    // The constructor builds a fast fake, which the next line replaces before anything is opened.
    // The levels given here go away with it.
    auto backend = std::make_shared<ScriptedBackend>(std::vector<float>(480, 0.1F), std::vector<float>(480, 0.1F));
    backend->fake = std::make_shared<FakeBackend>(std::move(options));
    backend->hold_voice_io();
    auto graph = audio_graph_open(kZoom, backend, AudioControls{});
    ASSERT_TRUE(graph.has_value());
    // While the voice I/O is held, nothing plays the meeting's original sound, so its ring fills
    // in about half a second and then starts to drop.
    ASSERT_TRUE(eventually([&] { return graph->meeting_counters->dropped_frames.load() > 0; }));
    backend->release_voice_io();
    ASSERT_TRUE(wait_reply(*graph).value().has_value());
    // The first render skipped to the newest 4800 frames; the ring stops overflowing.
    ASSERT_TRUE(eventually([&] { return backend->fake->playback().size() >= 960; }));
    const auto dropped = graph->meeting_counters->dropped_frames.load();
    // A ring that was still full would drop about ten blocks in this time. After the skip it holds
    // 4,800 of its 24,000 frames, and the free 19,200 would take 400 ms to fill even without a
    // reader.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(graph->meeting_counters->dropped_frames.load(), dropped);
    EXPECT_EQ(graph->microphone_counters->dropped_frames.load(), 0u);  // the feed reads its passthrough
    graph->close();
}

// The watch task over a reply that is already settled (or never will be).
class VoiceIoWatchTest : public ::testing::Test {
protected:
    // Settles the reply before the task starts, so the task finds its outcome waiting. The default
    // token is one that nobody cancels.
    void run(std::function<void(rt::OneshotSender<VoiceIoResult>&)> settle, rt::CancellationToken token = {}) {
        auto [tx, rx] = rt::Oneshot<VoiceIoResult>::channel();
        // The sender is moved into a scope and destroyed right after this call. A settle function
        // that sends nothing thus leaves a receiver whose sender is gone.
        settle(tx);
        { auto gone = std::move(tx); }
        boost::asio::io_context io;
        auto fut = boost::asio::co_spawn(io, voice_io_watch_task(std::move(rx), AlertsHandle(f.engine), meter, token),
                                         boost::asio::use_future);
        io.run();
        fut.get();
    }
    test::EngineFixture f;
    // Shared by the runs of one test, so a flag set by an earlier run would still show after a
    // later one.
    std::shared_ptr<StreamMeter> meter = std::make_shared<StreamMeter>();
};

TEST_F(VoiceIoWatchTest, SuccessMarksTheListeningPathReady) {
    // A default-constructed result is the success value.
    run([](auto& tx) { (void)tx.send(VoiceIoResult{}); });
    EXPECT_TRUE(meter->output_ready.load());
    EXPECT_TRUE(f.engine->active_alerts().empty());
}

TEST_F(VoiceIoWatchTest, FailuresRaiseTheirAlertsWithSeverityError) {
    // The two runs share one engine. Their alerts have different keys, so the second does not
    // replace the first and both are active at the end.
    run([](auto& tx) { (void)tx.send(std::unexpected(AudioError{AudioError::PermissionDenied{audio::PermissionKind::Microphone}})); });
    run([](auto& tx) { (void)tx.send(std::unexpected(AudioError{AudioError::DeviceUnavailable{"x"}})); });
    const auto alerts = f.engine->active_alerts();
    ASSERT_EQ(alerts.size(), 2u);
    bool saw_permission = false, saw_device = false;
    // The alerts are searched rather than indexed, so the test does not depend on their order.
    for (const auto& a : alerts) {
        EXPECT_EQ(a.severity, AlertSeverity::Error);
        if (a.kind == AlertKind{AlertKind::PermissionMissing{audio::PermissionKind::Microphone}}) saw_permission = true;
        // The detail x given to the error does not reach the alert, which carries the error's
        // code.
        if (a.kind == AlertKind{AlertKind::AudioDeviceFailed{"audio.device_unavailable"}}) saw_device = true;
    }
    EXPECT_TRUE(saw_permission);
    EXPECT_TRUE(saw_device);
    EXPECT_FALSE(meter->output_ready.load());
}

TEST_F(VoiceIoWatchTest, ASenderGoneWithoutAResultOrACancelledSessionChangesNothing) {
    // Sends nothing, so the task sees the sender go and returns without an alert.
    run([](auto&) {});
    rt::CancellationToken cancelled;
    cancelled.cancel();
    // Here tx stays alive until the test ends, so the reply can neither arrive nor break off, and
    // the cancelled token is the one thing that can end the task.
    auto [tx, rx] = rt::Oneshot<VoiceIoResult>::channel();  // never settled
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, voice_io_watch_task(std::move(rx), AlertsHandle(f.engine), meter, cancelled),
                                     boost::asio::use_future);
    io.run();
    fut.get();
    EXPECT_FALSE(meter->output_ready.load());
    EXPECT_TRUE(f.engine->active_alerts().empty());
}

}  // namespace
}  // namespace qx::engine
