/*
 * Tests how a live session's health is watched: speech backlog, device streams that stop, the
 * virtual mic's use, silent capture and provider status, and the alerts these lead to. The first
 * tests drive the small state machines directly with booleans, sample counts and instants. The
 * next group installs session controls by hand, calls health_tick with one HealthState and an
 * instant that moves on, and reads the outcome from the recording sink and the engine. The last
 * group runs the ticks as a coroutine on a virtual clock, where bursts, cancellation and the
 * status queue matter. Without installed controls a tick publishes nothing.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/audio/stream_counters.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/session_controls.hpp"
#include "qx/engine/session_health.hpp"
#include "qx/engine/stream_meter.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/manual_clock.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "scripted_backend.hpp"

namespace qx::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ControllableStream;
using test::ScriptedBackend;

// ---------------------------------------------------------------------------------
// The rules alone.

TEST(StreamWatchTest, ReportsTheSecondFailingCheckOnceAndTheRecovery) {
    using C = DeviceChange;
    struct Case {
        const char* name;
        // Element i is fed at check i and element i of changes is the answer it must give, so both
        // lists need the same length.
        std::vector<bool> stopped;
        std::vector<C> changes;
    };
    // A stop is reported at the second failing check in a row, and one running check resets the
    // count. In the third case the checks stopped, stopped, running, stopped, stopped give Stopped
    // at the second, RunningAgain at the third and Stopped once more at the fifth.
    const Case cases[] = {
        {"one failing check then running: nothing", {true, false, true, false}, {C::None, C::None, C::None, C::None}},
        {"stopped for good: one report", {true, true, true, true}, {C::None, C::Stopped, C::None, C::None}},
        {"recovers, then stops again", {true, true, false, true, true},
         {C::None, C::Stopped, C::RunningAgain, C::None, C::Stopped}},
        {"running all along", {false, false}, {C::None, C::None}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The watch remembers earlier checks, so each case starts with a fresh one.
        StreamWatch watch;
        std::vector<C> seen;
        for (bool s : c.stopped) seen.push_back(watch.observe(s));
        EXPECT_EQ(seen, c.changes);
    }
}

// The thresholds follow from 48 samples per millisecond: 240000 samples are 5000 ms and raise,
// 96000 are 2000 ms and clear. Between the two the step is None and the flag keeps its value, so a
// backlog that hovers around five seconds does not raise and clear over and over.
TEST(LagStepTest, RaisesAtFiveSecondsClearsAtTwo) {
    struct Case {
        bool reported_before;
        std::uint64_t backlog;
        AlertStep step;
        // Compared only for a Raise; the zeros in the other rows are fillers.
        std::uint64_t lag_ms;
        bool reported_after;
    };
    const Case cases[] = {
        {false, 239999, AlertStep::None, 0, false},
        {false, 240000, AlertStep::Raise, 5000, true},
        {false, 480000, AlertStep::Raise, 10000, true},
        {false, 0, AlertStep::None, 0, false},
        {true, 300000, AlertStep::None, 0, true},
        {true, 96001, AlertStep::None, 0, true},
        {true, 96000, AlertStep::Clear, 0, false},
        {true, 0, AlertStep::Clear, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reported=" << c.reported_before << " backlog=" << c.backlog);
        // lag_step changes this flag through its argument, so it needs a variable of its own,
        // which is compared again after the call.
        bool reported = c.reported_before;
        const LagStep step = lag_step(reported, c.backlog);
        EXPECT_EQ(step.step, c.step);
        if (c.step == AlertStep::Raise) {
            EXPECT_EQ(step.lag_ms, c.lag_ms);
        }
        EXPECT_EQ(reported, c.reported_after);
    }
}

// The wait is counted from the first unread sighting and its limit is inclusive: 4999 ms gives
// None, 5 s gives Raise. A Clear forgets the starting point, so after the reader at 11 s the
// sighting at 12 s opens a new wait, which ends at 17 s.
TEST(HealthStateTest, UnreadVirtualMicWaitsFiveSecondsFromTheFirstSighting) {
    HealthState h;
    const Clock::Instant t0{std::chrono::seconds(100)};
    EXPECT_EQ(h.unread_virtual_mic(true, false, t0), AlertStep::None);
    EXPECT_EQ(h.unread_virtual_mic(true, false, t0 + 4999ms), AlertStep::None);
    EXPECT_EQ(h.unread_virtual_mic(true, false, t0 + 5s), AlertStep::Raise);
    EXPECT_EQ(h.unread_virtual_mic(true, false, t0 + 10s), AlertStep::None);  // once per period
    EXPECT_EQ(h.unread_virtual_mic(true, true, t0 + 11s), AlertStep::Clear);   // someone reads it
    EXPECT_EQ(h.unread_virtual_mic(true, false, t0 + 12s), AlertStep::None);  // a new period starts
    EXPECT_EQ(h.unread_virtual_mic(true, false, t0 + 17s), AlertStep::Raise);
    EXPECT_EQ(h.unread_virtual_mic(false, false, t0 + 18s), AlertStep::Clear);  // speaking off
}

// Unlike the unread mic this condition has no waiting time: the change from false to true raises
// at once, and repeating either value gives None.
TEST(HealthStateTest, FeedBusyRaisesOnStartAndClearsOnEnd) {
    HealthState h;
    EXPECT_EQ(h.feed_busy(false), AlertStep::None);
    EXPECT_EQ(h.feed_busy(true), AlertStep::Raise);
    EXPECT_EQ(h.feed_busy(true), AlertStep::None);
    EXPECT_EQ(h.feed_busy(false), AlertStep::Clear);
    EXPECT_EQ(h.feed_busy(false), AlertStep::None);
}

TEST(HealthStateTest, Cadence) {
    HealthState h;
    std::vector<std::uint64_t> device_ticks;
    std::vector<std::uint64_t> metrics_ticks;
    for (int i = 0; i < 60; ++i) {
        // count_tick() advances the counter and is_metrics_tick() looks at the advanced value, so
        // the order of the two calls matters. The first call makes the count 1, which puts the
        // first metrics on tick 15 and the first device check on tick 30, where both fall
        // together.
        if (h.count_tick()) device_ticks.push_back(h.ticks);
        if (h.is_metrics_tick()) metrics_ticks.push_back(h.ticks);
    }
    EXPECT_EQ(device_ticks, (std::vector<std::uint64_t>{30, 60}));
    EXPECT_EQ(metrics_ticks, (std::vector<std::uint64_t>{15, 30, 45, 60}));
}

// ---------------------------------------------------------------------------------
// Ticks and reports against an engine with a session's controls installed by hand.

class HealthTest : public ::testing::Test {
protected:
    // By the time this body runs, backend, sink and clock, declared further down, are initialised,
    // so make_engine() can use them.
    HealthTest() { engine = make_engine(Settings::defaults()); }

    std::shared_ptr<Engine> make_engine(Settings settings) {
        return std::make_shared<Engine>(EngineParts{.backend = backend, .sink = sink}, std::move(settings), clock);
    }

    // A live session of "Zoom" speaking continuously into en, with feed, capture and voice I/O.
    void install(bool with_feed = true) {
        // The application name set here is the one the tests expect back in the alerts, such as
        // VirtualMicNotFed{"Zoom"}.
        engine->with_state([](SessionState& s) {
            s.status = SessionStatus::Live;
            s.meeting = audio::MeetingApp{.bundle_id = "us.zoom.xos", .name = "Zoom", .pid = 7, .in_call = true};
            s.channels.speak_mode = SpeakMode::Continuous;
        });
        SessionControls c;
        c.them_meter = them;
        c.me_meter = me;
        c.virtual_mic_ready = with_feed;
        // The sender goes into the controls and the receiver stays with the fixture, so a test can
        // see which StreamMode a tick sent to the "them" stream.
        auto [tx, rx] = rt::Watch<StreamMode>::channel(StreamMode{});
        c.them_mode = std::make_shared<rt::WatchSender<StreamMode>>(std::move(tx));
        them_mode.emplace(std::move(rx));
        // The controls must not keep this stream alive: one test drops the fixture's holder and
        // expects the stream to count as absent.
        c.meeting_capture = capture.stream;
        // Without a feed this stays empty and virtual_mic_ready is false, which together must keep
        // both virtual mic alerts away.
        if (with_feed) c.feed = feed.stream;
        // The slot is handed over empty; a test that wants the voice I/O watched calls
        // open_voice_io().
        c.voice_io = slot;
        engine->install_controls(std::move(c));
    }
    void open_voice_io() {
        // The fake stream shares voice_io_running, so a test stops it by storing false in that
        // flag, without touching the slot.
        auto dropped = slot->offer(std::make_unique<audio::FakeStream>(voice_io_running, std::vector<std::thread>{}));
    }

    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            // A tick sees the instant before it is moved on: the first runs at 1000 s, the next
            // one period later. Thirty ticks, the distance between two device checks, take 1.98 s.
            health_tick(EngineHandles::of(engine), health, counters, now);
            now += kHealthTickPeriod;
        }
    }
    // Runs ticks up to and including the next device check.
    void to_next_check() {
        // Ticking comes before the test because right after a device check the condition is still
        // true. A plain while loop would then not tick at all, and a second call would stay on the
        // same check.
        do {
            tick();
        } while (!health.is_device_check_tick());
    }

    // Reads the sink's history, so alerts that have been cleared since are still in it and the
    // counts only grow. What stands at the moment is answered by active(), which asks the engine.
    [[nodiscard]] std::vector<Alert> raised() const {
        std::vector<Alert> out;
        for (const auto& a : sink->of<UiEvent::AlertRaised>()) out.push_back(a.alert);
        return out;
    }
    template <class Kind>
    [[nodiscard]] std::vector<Alert> raised_of() const {
        std::vector<Alert> out;
        for (const auto& a : raised()) {
            if (a.kind.is<Kind>()) out.push_back(a);
        }
        return out;
    }
    [[nodiscard]] std::vector<std::string> cleared() const {
        std::vector<std::string> out;
        for (const auto& c : sink->of<UiEvent::AlertCleared>()) out.push_back(c.id);
        return out;
    }
    template <class Kind>
    [[nodiscard]] bool active() const {
        for (const auto& a : engine->active_alerts()) {
            if (a.kind.is<Kind>()) return true;
        }
        return false;
    }

    qx::testing::ManualClock clock;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<qx::testing::RecordingEventSink> sink = std::make_shared<qx::testing::RecordingEventSink>();
    std::shared_ptr<Engine> engine;
    std::shared_ptr<StreamMeter> them = std::make_shared<StreamMeter>();
    std::shared_ptr<StreamMeter> me = std::make_shared<StreamMeter>();
    // Empty until install() has run, so a test may look through it only after that.
    std::optional<rt::WatchReceiver<StreamMode>> them_mode;
    ControllableStream capture;
    ControllableStream feed;
    std::shared_ptr<VoiceIoSlot> slot = std::make_shared<VoiceIoSlot>();
    std::shared_ptr<std::atomic<bool>> voice_io_running = std::make_shared<std::atomic<bool>>(true);
    audio::StreamCounters counters;
    HealthState health;
    // The health rules get their time from this value and not from clock, which goes to the
    // engine. Only tick() moves it.
    Clock::Instant now{std::chrono::seconds(1000)};
};

// Thirty ticks reach the first device check, so zero device queries shows that without controls
// this check is skipped too, along with the levels and metrics.
TEST_F(HealthTest, WithoutControlsATickOnlyCounts) {
    tick(30);
    EXPECT_EQ(health.ticks, 30U);
    EXPECT_EQ(sink->size(), 0U);
    EXPECT_EQ(backend->device_queries(), 0);
}

TEST_F(HealthTest, EveryTickAppliesTheControls) {
    install();
    tick();
    // The channel was created with a default mode, so has_changed() proves that the tick sent one.
    // borrow_and_update() also marks it as seen.
    EXPECT_TRUE(them_mode->has_changed());
    EXPECT_TRUE(them_mode->borrow_and_update().active);
    // A settings change reaches the running session at the next tick.
    Settings s = engine->settings();
    s.listen_original_voice = false;
    ASSERT_TRUE(engine->update_settings(s));
    tick();
    EXPECT_FALSE(them_mode->borrow().clone_voice);
}

// Each direction keeps its own reported flag and alert id. 240000 samples on "me" give 5000 ms and
// a warning, while 300000 on "them" give 300000 / 48 = 6250 ms and just an info. At 96000 the "me"
// alert clears under its own id.
TEST_F(HealthTest, LagAlertsPerStream) {
    install();
    me->backlog_samples = 239999;
    tick();
    EXPECT_TRUE(raised_of<AlertKind::SpeakingTooFast>().empty());

    me->backlog_samples = 240000;
    tick();
    auto lag = raised_of<AlertKind::SpeakingTooFast>();
    ASSERT_EQ(lag.size(), 1U);
    EXPECT_EQ(lag[0].kind, AlertKind(AlertKind::SpeakingTooFast{Channel::Me, 5000}));
    EXPECT_EQ(lag[0].severity, AlertSeverity::Warning);
    const std::string me_id = lag[0].id;

    me->backlog_samples = 400000;  // still reported: no second raise
    them->backlog_samples = 300000;
    tick();
    lag = raised_of<AlertKind::SpeakingTooFast>();
    ASSERT_EQ(lag.size(), 2U);
    EXPECT_EQ(lag[1].kind, AlertKind(AlertKind::SpeakingTooFast{Channel::Them, 6250}));
    EXPECT_EQ(lag[1].severity, AlertSeverity::Info);
    EXPECT_NE(lag[1].id, me_id);

    me->backlog_samples = 96001;
    tick();
    EXPECT_TRUE(cleared().empty());
    me->backlog_samples = 96000;
    tick();
    EXPECT_EQ(cleared(), (std::vector<std::string>{me_id}));
    EXPECT_EQ(engine->active_alerts().size(), 1U);  // the "them" alert stays
}

TEST_F(HealthTest, FeedStoppedAtTwoChecksInARowIsReportedOnceAndClearedWhenRunning) {
    qx::testing::LogCapture logs;
    install();
    to_next_check();
    feed.running->store(false);
    to_next_check();
    feed.running->store(true);
    to_next_check();  // one failing check, then running: nothing
    EXPECT_TRUE(raised_of<AlertKind::VirtualMicNotFed>().empty());

    // Four failing checks in a row: the second raises, the third and fourth must stay silent.
    feed.running->store(false);
    to_next_check();
    to_next_check();
    to_next_check();
    to_next_check();
    auto fed = raised_of<AlertKind::VirtualMicNotFed>();
    ASSERT_EQ(fed.size(), 1U);
    EXPECT_EQ(fed[0].kind, AlertKind(AlertKind::VirtualMicNotFed{"Zoom"}));
    EXPECT_EQ(fed[0].severity, AlertSeverity::Error);
    ASSERT_EQ(logs.find("device stream stopped").size(), 1U);
    EXPECT_EQ(*logs.find("device stream stopped")[0].field("stream"), "virtual mic feed");

    feed.running->store(true);
    to_next_check();
    // The clear carries the id that the raise was published with, so a listener can match the two.
    EXPECT_EQ(cleared(), (std::vector<std::string>{fed[0].id}));
    EXPECT_FALSE(active<AlertKind::VirtualMicNotFed>());
    ASSERT_EQ(logs.find("device stream running again").size(), 1U);
    EXPECT_TRUE(logs.contains(log::Level::info, "qx_engine::engine", "device stream running again"));
}

TEST_F(HealthTest, CaptureAndVoiceIoStopsRaiseTheirOwnKinds) {
    install();
    open_voice_io();
    capture.running->store(false);
    voice_io_running->store(false);
    to_next_check();
    to_next_check();
    const auto capture_alerts = raised_of<AlertKind::MeetingCaptureFailed>();
    ASSERT_EQ(capture_alerts.size(), 1U);
    EXPECT_EQ(capture_alerts[0].kind, AlertKind(AlertKind::MeetingCaptureFailed{"Zoom"}));
    const auto device_alerts = raised_of<AlertKind::AudioDeviceFailed>();
    ASSERT_EQ(device_alerts.size(), 1U);
    EXPECT_EQ(device_alerts[0].kind, AlertKind(AlertKind::AudioDeviceFailed{"audio.device_unavailable"}));
    EXPECT_EQ(device_alerts[0].severity, AlertSeverity::Error);

    // The voice I/O's stream closed with the slot counts as absent, which is "running again".
    auto closed = slot->close();
    // voice_io_running is still false here, so it is the stream's absence and not a recovered flag
    // that clears the alert. The capture is stopped but present, so its alert stays.
    closed.reset();
    to_next_check();
    EXPECT_FALSE(active<AlertKind::AudioDeviceFailed>());
    EXPECT_TRUE(active<AlertKind::MeetingCaptureFailed>());
}

TEST_F(HealthTest, AReleasedStreamCountsAsAbsentNotStopped) {
    install();
    capture.running->store(false);
    // With the flag at false, two checks would raise MeetingCaptureFailed as in the test above;
    // dropping the holder before the first check prevents it.
    capture.stream.reset();  // the graph dropped its holder
    to_next_check();
    to_next_check();
    EXPECT_TRUE(raised_of<AlertKind::MeetingCaptureFailed>().empty());
}

// Two checks are enough to report a stopped stream, so silence after both means that the empty
// slot is not taken for one.
TEST_F(HealthTest, VoiceIoNotYetOpenIsNotWatched) {
    install();
    to_next_check();
    to_next_check();
    EXPECT_TRUE(raised_of<AlertKind::AudioDeviceFailed>().empty());
}

// The alert comes at the first device check that lies at least five seconds after the first
// sighting. The third check is 3.96 s after it and still too early; the fourth, at 5.94 s, raises.
TEST_F(HealthTest, UnreadVirtualMicAlertAtTheFourthCheckAndClearedByMuting) {
    qx::testing::LogCapture logs;
    backend->set_devices({.virtual_mic_installed = true, .virtual_mic_in_use = false});
    install();
    to_next_check();  // first sighting
    to_next_check();  // +1.98 s
    to_next_check();  // +3.96 s
    EXPECT_TRUE(raised_of<AlertKind::VirtualMicNotSelected>().empty());
    to_next_check();  // +5.94 s
    const auto unread = raised_of<AlertKind::VirtualMicNotSelected>();
    ASSERT_EQ(unread.size(), 1U);
    EXPECT_EQ(unread[0].kind, AlertKind(AlertKind::VirtualMicNotSelected{"Zoom"}));
    EXPECT_EQ(unread[0].severity, AlertSeverity::Warning);
    ASSERT_EQ(logs.find("speak is on but no app reads the virtual mic").size(), 1U);
    to_next_check();
    EXPECT_EQ(raised_of<AlertKind::VirtualMicNotSelected>().size(), 1U);

    // Muting ends the need for a reader, so the next check clears the alert although still no app
    // reads the mic.
    engine->with_state([](SessionState& s) { s.channels.mic_muted = true; });
    to_next_check();
    EXPECT_EQ(cleared(), (std::vector<std::string>{unread[0].id}));
}

TEST_F(HealthTest, SessionWithoutFeedNeverReportsTheVirtualMicUnread) {
    backend->set_devices({.virtual_mic_installed = true, .virtual_mic_in_use = false});
    install(/*with_feed=*/false);
    // From the first to the sixth check pass 5 × 1.98 = 9.9 s, nearly twice the wait that raises
    // the alert in a session with a feed.
    for (int i = 0; i < 6; ++i) to_next_check();
    EXPECT_TRUE(raised_of<AlertKind::VirtualMicNotSelected>().empty());
    EXPECT_TRUE(raised_of<AlertKind::VirtualMicNotFed>().empty());
}

TEST_F(HealthTest, AnAppPlayingIntoTheFeedIsReportedOnceAndCleared) {
    qx::testing::LogCapture logs;
    install();
    backend->set_devices({.virtual_mic_installed = true, .virtual_mic_in_use = true, .virtual_mic_feed_in_use = true});
    // Two checks give two device queries but one alert: the query is repeated at each check, the
    // report is not.
    to_next_check();
    to_next_check();
    const auto busy = raised_of<AlertKind::VirtualMicFeedSelected>();
    ASSERT_EQ(busy.size(), 1U);
    EXPECT_EQ(busy[0].kind, AlertKind(AlertKind::VirtualMicFeedSelected{"Zoom"}));
    EXPECT_EQ(logs.find("an app plays into the virtual mic's feed").size(), 1U);
    EXPECT_EQ(backend->device_queries(), 2);

    // virtual_mic_feed_in_use is left out and takes its default, which ends the busy state.
    backend->set_devices({.virtual_mic_installed = true, .virtual_mic_in_use = true});
    to_next_check();
    EXPECT_EQ(cleared(), (std::vector<std::string>{busy[0].id}));
}

TEST_F(HealthTest, SilentCaptureAsksForTheSystemAudioPermissionOnce) {
    // The second status belongs to system audio, as the alert below shows; the first is granted
    // and raises nothing.
    backend->set_permissions({audio::PermissionStatus::Granted, audio::PermissionStatus::NotDetermined});
    install();
    // The limit is exclusive: 1500 silent blocks ask nothing, 1501 trigger the query. After that
    // neither a higher count nor forty more ticks, which cross a device check, ask again.
    counters.zero_blocks = 1500;
    tick(3);
    EXPECT_EQ(backend->permission_queries(), 0);
    counters.zero_blocks = 1501;
    tick();
    EXPECT_EQ(backend->permission_queries(), 1);
    const auto missing = raised_of<AlertKind::PermissionMissing>();
    ASSERT_EQ(missing.size(), 1U);
    EXPECT_EQ(missing[0].kind, AlertKind(AlertKind::PermissionMissing{audio::PermissionKind::SystemAudio}));
    EXPECT_EQ(missing[0].severity, AlertSeverity::Warning);
    counters.zero_blocks = 5000;
    tick(40);
    EXPECT_EQ(backend->permission_queries(), 1);
    EXPECT_EQ(raised_of<AlertKind::PermissionMissing>().size(), 1U);
}

TEST_F(HealthTest, SilentCaptureWithPermissionGrantedRaisesNothing) {
    install();
    counters.zero_blocks = 2000;
    tick(5);
    // One query in five ticks: a granted answer settles the question as well.
    EXPECT_EQ(backend->permission_queries(), 1);
    EXPECT_TRUE(raised_of<AlertKind::PermissionMissing>().empty());
}

// The reports go straight to apply_status_report, without ticks or installed controls. Provider
// alerts are kept per channel: a Failed report raises one, and a Streaming report for the same
// channel clears it together with the stored last_error.
TEST_F(HealthTest, StatusReportsUpdateTheStateAndTheProviderAlerts) {
    // A failed report with "provider.unsupported": a warning offering dismiss first.
    apply_status_report(EngineHandles::of(engine), ProviderStatus{Channel::Me, ProviderPhase::Failed, ProviderKind::Qwen,
                                                AppError{"provider.unsupported", "no speech for this pair"}});
    SessionState s = engine->state();
    EXPECT_EQ(s.me.status, ProviderPhase::Failed);
    EXPECT_EQ(s.me.provider, ProviderKind::Qwen);
    EXPECT_EQ(s.me.last_error->code, "provider.unsupported");
    EXPECT_EQ(s.me.kind, Channel::Me);
    auto failed = raised_of<AlertKind::ProviderFailed>();
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].kind, AlertKind(AlertKind::ProviderFailed{ProviderKind::Qwen, Channel::Me, "provider.unsupported"}));
    EXPECT_EQ(failed[0].severity, AlertSeverity::Warning);
    EXPECT_EQ(failed[0].actions, (std::vector<AlertActionItem>{{AlertAction::Dismiss, true},
                                                                {AlertAction::OpenProviderSettings, false}}));

    // A "them" stream that streams clears nothing of "me".
    apply_status_report(EngineHandles::of(engine), ProviderStatus{Channel::Them, ProviderPhase::Streaming, ProviderKind::OpenAi, {}});
    EXPECT_TRUE(cleared().empty());

    // "me" streaming again: its alert goes, and the error with it.
    apply_status_report(EngineHandles::of(engine), ProviderStatus{Channel::Me, ProviderPhase::Streaming, ProviderKind::Qwen, {}});
    EXPECT_EQ(cleared(), (std::vector<std::string>{failed[0].id}));
    EXPECT_FALSE(engine->state().me.last_error.has_value());

    // Failed without error and without provider: code "" from the mock provider, severity error.
    apply_status_report(EngineHandles::of(engine), ProviderStatus{Channel::Them, ProviderPhase::Failed, std::nullopt, std::nullopt});
    // The sink still holds the first alert, cleared by now, so the new one is the second entry.
    failed = raised_of<AlertKind::ProviderFailed>();
    ASSERT_EQ(failed.size(), 2U);
    EXPECT_EQ(failed[1].kind, AlertKind(AlertKind::ProviderFailed{ProviderKind::Mock, Channel::Them, ""}));
    EXPECT_EQ(failed[1].severity, AlertSeverity::Error);
    EXPECT_EQ(failed[1].actions[0], (AlertActionItem{AlertAction::RestartTranslation, true}));

    // Every report is published, whatever it said.
    EXPECT_EQ(sink->of<UiEvent::State>().size(), 4U);
    EXPECT_EQ(sink->of<UiEvent::State>().back().state.them.kind, Channel::Them);
}

// ---------------------------------------------------------------------------------
// The task on the virtual clock.

class HealthTaskTest : public HealthTest {
protected:
    void start() {
        // The fixture keeps the sender in an optional, so that a test can close the queue with
        // reset() while the task is running.
        auto [tx, rx] = rt::Mpsc<ProviderStatus>::unbounded();
        status_tx.emplace(std::move(tx));
        asio::co_spawn(asio::make_strand(ioc),  // on a strand, as in a session's task set
                       session_health_task(EngineHandles::of(engine), std::move(rx), counters_shared, token, vclock),
                       [this](std::exception_ptr e) {
                           // Records that the coroutine has ended and with which exception, if
                           // any. A cancelled run must end without one.
                           ended = true;
                           failure = e;
                       });
        // Runs the coroutine until it has nothing left but waiting, which includes the tick that
        // fires at once.
        rt::run_until_idle(ioc);
    }
    [[nodiscard]] std::size_t levels() const { return sink->of<UiEvent::Levels>().size(); }
    [[nodiscard]] std::size_t metrics() const { return sink->of<UiEvent::Metrics>().size(); }

    asio::io_context ioc;
    rt::VirtualClock vclock;
    rt::CancellationToken token;
    std::optional<rt::MpscSender<ProviderStatus>> status_tx;
    // Separate from the counters member that tick() uses: the task gets its counters through a
    // shared pointer.
    std::shared_ptr<audio::StreamCounters> counters_shared = std::make_shared<audio::StreamCounters>();
    bool ended = false;
    std::exception_ptr failure;
};

TEST_F(HealthTaskTest, LevelsEveryTickMetricsEveryFifteenth) {
    install();
    them->input_level_db = -20.0F;
    them->voice_active = true;
    me->first_audio_ms = 800;
    me->backlog_samples = 4800;
    start();
    EXPECT_EQ(levels(), 1U);  // the first tick at once
    // The tick at the start is number 1, so 13 periods end on tick 14 and one more brings tick 15
    // with the metrics.
    vclock.advance(ioc, kHealthTickPeriod * 13);
    EXPECT_EQ(levels(), 14U);
    EXPECT_EQ(metrics(), 0U);
    vclock.advance(ioc, kHealthTickPeriod);
    EXPECT_EQ(levels(), 15U);
    ASSERT_EQ(metrics(), 1U);
    const SessionMetrics m = sink->of<UiEvent::Metrics>()[0].metrics;
    EXPECT_FALSE(m.them.first_audio_ms.has_value());
    EXPECT_FALSE(m.them.lag_ms.has_value());
    EXPECT_EQ(m.me.first_audio_ms, 800U);
    // The lag is the first audio's delay plus the speech still queued: 800 ms + 4800 / 48 ms = 900
    // ms. "them" has had no first audio and reports no lag.
    EXPECT_EQ(m.me.lag_ms, 900U);
    const SessionLevels l = sink->of<UiEvent::Levels>()[0].levels;
    EXPECT_FLOAT_EQ(l.them.rms_db, -20.0F);
    EXPECT_TRUE(l.them.speaking);
    // The translated flags do not follow voice_active, which is set on "them" here: "me" has
    // speech queued and counts as speaking, "them" has none.
    EXPECT_TRUE(l.me_translated.speaking);
    EXPECT_FALSE(l.them_translated.speaking);
    vclock.advance(ioc, kHealthTickPeriod * 15);
    EXPECT_EQ(metrics(), 2U);
    // Cancelling and then running the context lets the coroutine finish while the fixture members
    // it uses still exist.
    token.cancel();
    rt::run_until_idle(ioc);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(failure);
}

TEST_F(HealthTaskTest, MissedTicksFireBackToBack) {
    install();
    start();
    ASSERT_EQ(levels(), 1U);
    // The task did not run for ten periods: the ten missed ticks all fire at once.
    vclock.advance(kHealthTickPeriod * 10);
    // Advancing the clock without the context only moves the time; the overdue ticks run here, 1 +
    // 10 = 11.
    rt::run_until_idle(ioc);
    EXPECT_EQ(levels(), 11U);
    // ... and the schedule is the original one.
    vclock.advance(ioc, kHealthTickPeriod - 1ms);
    EXPECT_EQ(levels(), 11U);
    vclock.advance(ioc, 1ms);
    EXPECT_EQ(levels(), 12U);
    // A longer stall crosses the fifteenth tick: the metrics come within the burst.
    vclock.advance(kHealthTickPeriod * 5);
    rt::run_until_idle(ioc);
    EXPECT_EQ(levels(), 17U);
    // The burst covers ticks 13 to 17, so tick 15 is the third of it.
    EXPECT_EQ(metrics(), 1U);
    token.cancel();
    rt::run_until_idle(ioc);
}

TEST_F(HealthTaskTest, AStatusFromAStreamTaskIsPublishedAtOnce) {
    start();  // no controls: ticks only count
    ASSERT_TRUE(status_tx->try_send(ProviderStatus{Channel::Them, ProviderPhase::Streaming, ProviderKind::OpenAi, {}}));
    rt::run_until_idle(ioc);
    auto states = sink->of<UiEvent::State>();
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states[0].state.them.status, ProviderPhase::Streaming);
    EXPECT_EQ(states[0].state.them.provider, ProviderKind::OpenAi);

    ASSERT_TRUE(status_tx->try_send(ProviderStatus{Channel::Me, ProviderPhase::Failed, ProviderKind::Seed,
                                                   AppError{"provider.network", "reset"}}));
    rt::run_until_idle(ioc);
    EXPECT_EQ(raised_of<AlertKind::ProviderFailed>().size(), 1U);
    EXPECT_EQ(engine->state().me.status, ProviderPhase::Failed);

    // The queue closes when the stream tasks are gone; the ticks go on.
    status_tx.reset();
    install();
    vclock.advance(ioc, kHealthTickPeriod * 3);
    // The tick in start() ran without controls and published no levels, so only the three after
    // install() show up.
    EXPECT_EQ(levels(), 3U);
    EXPECT_FALSE(ended);
    token.cancel();
    rt::run_until_idle(ioc);
    EXPECT_TRUE(ended);
}

// With the first tick at the start, 28 periods end on tick 29, and the next one brings the check.
TEST_F(HealthTaskTest, DeviceCheckOnTheThirtiethTick) {
    install();
    start();
    vclock.advance(ioc, kHealthTickPeriod * 28);  // 29 ticks
    EXPECT_EQ(backend->device_queries(), 0);
    vclock.advance(ioc, kHealthTickPeriod);
    EXPECT_EQ(backend->device_queries(), 1);
    token.cancel();
    rt::run_until_idle(ioc);
}

}  // namespace
}  // namespace qx::engine
