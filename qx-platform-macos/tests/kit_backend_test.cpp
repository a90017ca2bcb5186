// The backend over the real audio kit on the simulated platform (virtual time): meeting
// applications and their call-start times, devices, permissions, output devices, and the
// three kinds of stream from opening to dropping.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qx/audio/audio_ring.hpp"
#include "qx/audio/capture_sink.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/platform_macos/mac_audio_backend.hpp"
#include "qx/testing/manual_clock.hpp"
#include "qxak/platform.hpp"
#include "simplat/world.hpp"

namespace qx::platform_macos::test {
namespace {

using namespace std::chrono_literals;
using audio::AudioError;
using audio::MeetingTarget;
using audio::PermissionKind;
using audio::PermissionStatus;

// The signal ignores its position arguments, so any sample heard later can be compared with one
// known value.
simplat::ProcessOutput constant(float value) {
    return {.signal = [value](std::uint64_t, std::uint32_t) { return value; }, .rate = 48000, .channels = 2};
}

// The order of the members matters: the binding is built over the world, and the backend takes the
// clock, so each must exist before what uses it and is destroyed after it.
struct KitBackend : ::testing::Test {
    simplat::World world;
    qxak::PlatformBinding binding{world};
    qx::testing::ManualClock clock{1'700'000'000'000};
    MacAudioBackend backend{KitApi::real(), clock};

    // A capture sink over one 2 s ring, and the ring's reading end.
    std::shared_ptr<audio::StreamCounters> capture_counters = std::make_shared<audio::StreamCounters>();
    // Empty until sink() has run, so take_captured() needs a sink() call before it. A further
    // sink() replaces the reading end with that of its new ring.
    std::optional<audio::RingConsumer> captured;
    std::unique_ptr<audio::CaptureSink> sink() {
        auto [tx, rx] = audio::make_audio_ring(96000);
        captured.emplace(std::move(rx));
        std::vector<audio::RingProducer> rings;
        rings.push_back(std::move(tx));
        // The sink holds a copy of the counters pointer. The tests use this to see its lifetime: a
        // use count of 2 means the sink is alive, 1 means it has been released.
        return std::make_unique<audio::CaptureSink>(std::move(rings), capture_counters);
    }
    std::vector<float> take_captured() {
        // The buffer is sized by what is queued and then cut to what the read returned, so no
        // filler zeros reach the comparisons.
        std::vector<float> out(captured->queued());
        out.resize(captured->read(out));
        return out;
    }

    // A render source playing `value` for as long as its 2 s ring lasts.
    std::shared_ptr<audio::StreamCounters> render_counters = std::make_shared<audio::StreamCounters>();
    // The ring is filled completely before the source is built, and its writing end goes away on
    // return. Gain 1.0 leaves the value unchanged, so 0.5 put in is 0.5 played.
    std::unique_ptr<audio::RenderSource> source(float value) {
        auto [tx, rx] = audio::make_audio_ring(96000);
        (void)tx.push(std::vector<float>(96000, value));
        std::vector<audio::MixSource> mix;
        mix.emplace_back(audio::MixSource::Mode::PlayAll, 0, std::move(rx), std::make_shared<audio::GainCell>(1.0F));
        return std::make_unique<audio::RenderSource>(std::move(mix), render_counters);
    }

    // One call to meeting_apps as (bundle id, call start) pairs.
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> poll() {
        auto apps = backend.meeting_apps();
        EXPECT_TRUE(apps) << apps.error().message();
        std::vector<std::pair<std::string, std::optional<std::uint64_t>>> out;
        // After a failed listing the loop runs over an empty list, so the test records the failure
        // without reading a missing value.
        for (const auto& app : apps.value_or(std::vector<audio::MeetingApp>{})) {
            out.emplace_back(app.bundle_id, app.call_started_at_unix_ms);
        }
        return out;
    }
};

// Four applications are launched and three are expected. The one in a call comes first though it
// is silent, then the browser that plays audio, then the idle client; the idle browser is dropped.
TEST_F(KitBackend, MeetingAppsPutCallsFirstThenAudioAndLeaveOutIdleBrowsers) {
    world.launch({.bundle_id = "com.google.Chrome", .app = true, .name = "Google Chrome"});  // idle browser
    const std::int32_t firefox = world.launch({.bundle_id = "org.mozilla.firefox", .app = true, .name = "Firefox"});
    world.play(firefox, constant(0.1F));                                                      // browser playing only
    world.launch({.bundle_id = "com.tinyspeck.slackmacgap", .app = true, .name = "Slack"});   // idle client
    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true, .name = "zoom.us"});
    // The microphone is used by a helper process that has no bundle id and names the application
    // as responsible for it. The call must be credited to the application.
    const std::int32_t zoom_audio = world.launch({.responsible_pid = zoom});
    world.set_running_input(zoom_audio, true);

    auto apps = backend.meeting_apps();
    ASSERT_TRUE(apps) << apps.error().message();
    ASSERT_EQ(apps->size(), 3U);
    // The pid is that of the application and not of its helper, and the call start is the manual
    // clock's untouched starting time.
    EXPECT_EQ((*apps)[0], (audio::MeetingApp{"us.zoom.xos", "zoom.us", zoom, true, 1'700'000'000'000, false, false}));
    EXPECT_EQ((*apps)[1], (audio::MeetingApp{"org.mozilla.firefox", "Firefox", firefox, false, std::nullopt, true, true}));
    EXPECT_EQ((*apps)[2].bundle_id, "com.tinyspeck.slackmacgap");
    EXPECT_FALSE((*apps)[2].call_started_at_unix_ms);
}

// Follows two applications through overlapping calls. The clock moves by hand, so each expected
// time is t0 plus the steps taken before the call was first listed.
TEST_F(KitBackend, CallStartTimeHoldsThroughACallAndRestartsAfterIt) {
    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true, .name = "zoom.us"});
    const std::int32_t teams = world.launch({.bundle_id = "com.microsoft.teams2", .app = true, .name = "Teams"});
    world.set_running_input(zoom, true);
    using Polled = std::vector<std::pair<std::string, std::optional<std::uint64_t>>>;
    const std::uint64_t t0 = 1'700'000'000'000;

    EXPECT_EQ(poll(), (Polled{{"us.zoom.xos", t0}, {"com.microsoft.teams2", std::nullopt}}));
    clock.advance(2s);
    world.set_running_input(teams, true);
    // Now both are in a call and neither plays audio, so they tie in the sort and keep the kit's
    // order. The first call keeps t0 although 2 s have passed.
    EXPECT_EQ(poll(), (Polled{{"us.zoom.xos", t0}, {"com.microsoft.teams2", t0 + 2000}}));

    // Zoom leaves its call for one poll; its next call gets a new time.
    clock.advance(2s);
    world.set_running_input(zoom, false);
    // This poll is what ends the first call: its entry is erased because the listing shows it
    // outside a call. It also sorts behind the one still in a call.
    EXPECT_EQ(poll(), (Polled{{"com.microsoft.teams2", t0 + 2000}, {"us.zoom.xos", std::nullopt}}));
    clock.advance(2s);
    world.set_running_input(zoom, true);
    // Three steps of 2 s give t0 + 6000 for the new call, while the other call, never interrupted,
    // keeps t0 + 2000.
    EXPECT_EQ(poll(), (Polled{{"us.zoom.xos", t0 + 6000}, {"com.microsoft.teams2", t0 + 2000}}));

    // A listing with no call at all empties the map.
    world.quit(zoom);
    world.set_running_input(teams, false);
    EXPECT_EQ(poll(), (Polled{{"com.microsoft.teams2", std::nullopt}}));
    // The listing does not show what the map still holds, so the debug text is used to check that
    // no ended call stays behind.
    EXPECT_EQ(backend.debug(), "MacAudioBackend { call_started: {} }");
}

// Builds the driver up in stages: no virtual device, the microphone half alone, then the full
// pair. The last three fields of the snapshot are installed, in use and feed in use.
TEST_F(KitBackend, DevicesReportTheVirtualMicrophoneOnlyWithItsFeed) {
    const auto mic = world.add_device({.uid = "builtin-mic", .name = "MacBook Microphone", .input_channels = 1});
    const auto speakers = world.add_device({.uid = "bt", .name = "AirPods", .transport = simplat::transport::kBluetooth,
                                            .output_channels = 2});
    world.set_default_input(mic);
    world.set_default_output(speakers);
    // The third field is the headphones answer, which is yes for this Bluetooth output.
    EXPECT_EQ(backend.devices(), (audio::DeviceSnapshot{"MacBook Microphone", "AirPods", true, false, false, false}));

    // Only the microphone half of the driver: not installed, even while recorded from.
    const auto lone_mic = world.add_device({.uid = std::string(kVirtualMicUid), .name = "Orvandelle Microphone",
                                            .input_channels = 1});
    // The microphone is in use here, yet the snapshot must not say so, because in use is reported
    // only together with installed.
    world.set_running_elsewhere(lone_mic, true);
    EXPECT_EQ(backend.devices(), (audio::DeviceSnapshot{"MacBook Microphone", "AirPods", true, false, false, false}));
    world.remove_device(lone_mic);

    // With both halves present the microphone counts as installed, but it is not in use until a
    // process records from it.
    const simplat::LoopbackPair pair = world.add_loopback_pair({});
    EXPECT_EQ(backend.devices(), (audio::DeviceSnapshot{"MacBook Microphone", "AirPods", true, true, false, false}));
    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true});
    world.start_recording(zoom, pair.mic);
    EXPECT_TRUE(backend.devices().virtual_mic_in_use);
}

// Sets the two permissions to different states each time, so swapped halves of the pair would show
// up.
TEST_F(KitBackend, PermissionsAndRequestsFollowThePlatform) {
    world.set_microphone_authorization(simplat::mic_auth::kDenied);
    world.set_system_audio_preflight(0);
    EXPECT_EQ(backend.permissions(), (audio::PermissionPair{PermissionStatus::Denied, PermissionStatus::Granted}));
    // The denial already stands, so the request returns it as an ordinary status and not as an
    // error.
    EXPECT_EQ(backend.request_permission(PermissionKind::Microphone), PermissionStatus::Denied);
    EXPECT_EQ(backend.request_permission(PermissionKind::SystemAudio), PermissionStatus::Granted);
    world.set_microphone_authorization(simplat::mic_auth::kAuthorized);
    // A preflight answer of 2 is reported as not determined, where the 0 above was reported as
    // granted.
    world.set_system_audio_preflight(2);
    EXPECT_EQ(backend.permissions(), (audio::PermissionPair{PermissionStatus::Granted, PermissionStatus::NotDetermined}));
}

TEST_F(KitBackend, SystemAudioIsUnknownWithoutThePrivacyService) {
    // The service is looked up once per binding, so it goes before the first question.
    world.set_privacy_library(false, false, false);
    world.set_microphone_authorization(simplat::mic_auth::kNotDetermined);
    // The microphone answer does not depend on the missing service, so it keeps its own state
    // while system audio becomes unknown.
    EXPECT_EQ(backend.permissions(), (audio::PermissionPair{PermissionStatus::NotDetermined, PermissionStatus::Unknown}));
    // Asking for the permission cannot settle it either: the request succeeds as a call and still
    // reports unknown.
    EXPECT_EQ(backend.request_permission(PermissionKind::SystemAudio), PermissionStatus::Unknown);
}

// The preferences mix true and false so that swapped fields are noticed. The outputs differ in
// transport: HDMI counts as no headphones, Bluetooth as headphones.
TEST_F(KitBackend, AccessibilityAndOutputDevicesComeFromThePlatform) {
    world.set_accessibility({.reduce_transparency = true, .increase_contrast = false, .reduce_motion = true});
    EXPECT_EQ(backend.accessibility_prefs(), (audio::AccessibilityPrefs{true, false, true}));

    const auto tv = world.add_device({.uid = "tv", .name = "LG TV", .transport = simplat::transport::kHdmi,
                                      .output_channels = 2});
    world.add_device({.uid = "bt", .name = "AirPods", .transport = simplat::transport::kBluetooth, .output_channels = 2});
    // The default is set to the first device, so exactly one of the two records carries the
    // default flag.
    world.set_default_output(tv);
    auto outputs = backend.output_devices();
    ASSERT_TRUE(outputs) << outputs.error().message();
    EXPECT_EQ(*outputs, (std::vector<audio::OutputDevice>{{"tv", "LG TV", false, true}, {"bt", "AirPods", true, false}}));
}

// Takes a capture through its whole life: opened, delivering, stopped, stopped again. The stream
// object is kept after the stop to check what it still reports.
TEST_F(KitBackend, MeetingCaptureDeliversTheApplicationsAudioUntilStopped) {
    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true, .name = "zoom.us"});
    world.play(zoom, constant(0.25F));
    auto stream = backend.open_meeting_capture({MeetingTarget::BundleId{"us.zoom.xos"}}, sink());
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ((*stream)->debug(), R"(MacStream { kind: "process-tap", live: true, capture: true, render: false })");
    EXPECT_TRUE((*stream)->is_running());
    world.advance(200ms);
    const std::vector<float> heard = take_captured();
    // The 2 s ring holds 96000 samples, so 4800 samples are 100 ms. The test asks for more than
    // half of the 200 ms that passed.
    ASSERT_GT(heard.size(), 4800U);
    // The newest sample is checked, so the result does not depend on what is delivered while the
    // tap starts.
    EXPECT_EQ(heard.back(), 0.25F);
    EXPECT_GT(capture_counters->last_host_time_ns.load(), 0U);

    ASSERT_TRUE((*stream)->stop());
    EXPECT_FALSE((*stream)->is_running());
    EXPECT_EQ(capture_counters.use_count(), 1);  // the sink went with the stop
    // A repeated stop is a success, so callers need not remember whether they have stopped the
    // stream.
    EXPECT_TRUE((*stream)->stop());
    const std::uint64_t frames = capture_counters->frames.load();
    // Time moves on while the application still plays. An unchanged frame count shows that the
    // callbacks have ended.
    world.advance(100ms);
    EXPECT_EQ(capture_counters->frames.load(), frames);
    // The handle lives until the stream is dropped, so live stays true while both contexts are
    // gone.
    EXPECT_EQ((*stream)->debug(), R"(MacStream { kind: "process-tap", live: true, capture: false, render: false })");
}

// Each refusal must carry a text the user can relate to the request, and must release the sink
// that was handed over.
TEST_F(KitBackend, MeetingCaptureRefusalsNameTheTarget) {
    world.launch({.bundle_id = "us.zoom.xos", .app = true});
    // The length 9 in the NUL case is needed: built from the literal alone, the string would end
    // after the 7 characters of "us.zoom". Pid 0 is the one row whose text comes from the kit,
    // because the backend itself refuses just negative pids.
    const struct {
        const char* what;
        MeetingTarget target;
        AudioError error;
    } cases[] = {
        {"negative pid, no kit call", {MeetingTarget::Pid{-1}}, AudioError::MeetingAppNotFound{"pid -1"}},
        {"pid 0, refused by the kit", {MeetingTarget::Pid{0}}, AudioError::Platform{-1, "invalid pid 0"}},
        {"NUL in the bundle id", {MeetingTarget::BundleId{std::string("us.zoom\0x", 9)}},
         AudioError::DeviceUnavailable{"bundle id contains a NUL byte"}},
        {"nothing running", {MeetingTarget::BundleId{"com.cisco.webexmeetingsapp"}},
         AudioError::MeetingAppNotFound{"com.cisco.webexmeetingsapp"}},
        {"no such process", {MeetingTarget::Pid{999999}}, AudioError::MeetingAppNotFound{"pid 999999"}},
    };
    for (const auto& c : cases) {
        auto stream = backend.open_meeting_capture(c.target, sink());
        ASSERT_FALSE(stream) << c.what;
        EXPECT_EQ(stream.error(), c.error) << c.what << ": " << stream.error().message();
        EXPECT_EQ(capture_counters.use_count(), 1) << c.what;  // the sink was released
    }
    // The error text cannot show whether the platform was asked. Clearing the record of calls
    // first and finding it empty afterwards does.
    world.clear_calls();
    (void)backend.open_meeting_capture({MeetingTarget::Pid{-5}}, sink());
    EXPECT_TRUE(world.calls().empty());
}

// Uses different levels for the two directions, 0.125 captured and 0.5 played, so crossed ends
// could not pass.
TEST_F(KitBackend, VoiceIoCapturesTheMicrophoneAndPlaysTheListeningOutput) {
    const auto mic = world.add_device({.uid = "mic", .name = "Mic", .input_channels = 1});
    const auto speakers = world.add_device({.uid = "spk", .name = "Speakers", .output_channels = 2});
    world.set_input_signal(mic, [](std::uint64_t, std::uint32_t) { return 0.125F; });
    world.set_default_input(mic);
    world.set_default_output(speakers);
    // The microphone needs its permission in place before the stream is opened; VoiceIoRefusals
    // shows the refused case.
    world.set_microphone_authorization(simplat::mic_auth::kAuthorized);

    auto stream = backend.open_voice_io(sink(), source(0.5F));
    ASSERT_TRUE(stream) << stream.error().message();
    world.advance(300ms);
    const std::vector<float> heard = take_captured();
    ASSERT_FALSE(heard.empty());
    EXPECT_NEAR(heard.back(), 0.125F, 1e-3);
    const simplat::PlayedAudio played = world.played(speakers);
    // It is enough that the value 0.5 was played somewhere, since the recording may hold other
    // samples around it.
    EXPECT_GT(std::count(played.samples.begin(), played.samples.end(), 0.5F), 0);
    EXPECT_GT(render_counters->frames.load(), 0U);
    EXPECT_TRUE((*stream)->is_running());

    // Dropping without a stop ends it too, and releases both ends.
    stream->reset();
    // Both counts must return to 1, as the destructor releases the sink and the source even though
    // stop() was never called.
    EXPECT_EQ(capture_counters.use_count(), 1);
    EXPECT_EQ(render_counters.use_count(), 1);
}

// Covers a refusal by the platform and a refusal of the arguments themselves.
TEST_F(KitBackend, VoiceIoRefusals) {
    world.set_microphone_authorization(simplat::mic_auth::kDenied);
    auto denied = backend.open_voice_io(sink(), nullptr);
    ASSERT_FALSE(denied);
    // open_voice_io gives kit_error no context, and that is what makes this the microphone
    // permission and not system audio.
    EXPECT_EQ(denied.error(), (AudioError::PermissionDenied{PermissionKind::Microphone}));
    EXPECT_EQ(capture_counters.use_count(), 1);

    // With neither end given the backend still asks the kit, so the text in the error below is the
    // kit's.
    auto empty = backend.open_voice_io(nullptr, nullptr);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), (AudioError::Platform{-1, "voice IO needs capture_mic or playback"}));
}

// The first half runs without the driver, the second with both of its devices. Audio played into
// the feed must come out of the microphone that the application records from.
TEST_F(KitBackend, FeedPlaysIntoTheVirtualMicrophoneOrNeedsTheDriver) {
    auto missing = backend.open_virtual_mic_feed(source(0.5F));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AudioError{AudioError::DriverNotInstalled{}});
    EXPECT_EQ(missing.error().message(), "virtual microphone driver is not installed");
    // The refused open has already dropped its source, so the second attempt needs a new one.
    EXPECT_EQ(render_counters.use_count(), 1);

    const simplat::LoopbackPair pair = world.add_loopback_pair({});
    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true});
    // Recording starts before the feed is opened, so the recording covers the feed from its first
    // sample.
    world.start_recording(zoom, pair.mic);
    auto feed = backend.open_virtual_mic_feed(source(0.5F));
    ASSERT_TRUE(feed) << feed.error().message();
    EXPECT_EQ((*feed)->debug(), R"(MacStream { kind: "device-output", live: true, capture: false, render: true })");
    world.advance(300ms);
    ASSERT_TRUE((*feed)->stop());
    // The recording is ended before it is read, after the feed has been stopped.
    world.stop_recording(zoom);
    const simplat::PlayedAudio recorded = world.recorded(zoom);
    // More than 4800 matching samples rule out a short burst at the start.
    EXPECT_GT(std::count(recorded.samples.begin(), recorded.samples.end(), 0.5F), 4800);
}

}  // namespace
}  // namespace qx::platform_macos::test
