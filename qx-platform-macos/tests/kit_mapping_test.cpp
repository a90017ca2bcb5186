// The backend over a scripted kit: how kit answers that a healthy platform never gives
// (odd statuses, NULL texts, pids of 0, unknown permission states, refused stops) are
// turned into the audio layer's records and errors.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/platform_macos/kit_error.hpp"
#include "qx/platform_macos/mac_audio_backend.hpp"
#include "qx/platform_macos/mac_stream.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/manual_clock.hpp"
#include "scripted_kit.hpp"

namespace qx::platform_macos::test {
namespace {

using audio::AudioError;
using audio::PermissionKind;
using audio::PermissionStatus;

// The script is shared state, so it is reset for each test before the backend takes the kit's
// function table. Tests then change the script's fields, and the next kit call answers with them.
struct KitMapping : ::testing::Test {
    ScriptedKit& kit = ScriptedKit::reset();
    qx::testing::ManualClock clock{1'700'000'000'000};
    MacAudioBackend backend{ScriptedKit::api(), clock};
    // Shared by every sink and source of a test, so the use count is 1 plus the number of ends
    // still alive.
    std::shared_ptr<audio::StreamCounters> counters = std::make_shared<audio::StreamCounters>();

    // Without rings the captured samples go nowhere. The sink serves as a context whose lifetime
    // the counters reveal.
    std::unique_ptr<audio::CaptureSink> sink() { return std::make_unique<audio::CaptureSink>(std::vector<audio::RingProducer>{}, counters); }
    std::unique_ptr<audio::RenderSource> source() {
        return std::make_unique<audio::RenderSource>(std::vector<audio::MixSource>{}, counters);
    }
};

// Walks through each branch of kit_error. The context changes two of them: with it -4 means system
// audio and -3 names the target; without it they give the microphone and the kit's own text.
TEST_F(KitMapping, KitStatusesBecomeAudioErrors) {
    using K = PermissionKind;
    // The last rows cover the edges: a missing text is replaced by one made from the status,
    // status 0 still becomes an error, and a broken UTF-8 byte becomes the three bytes of U+FFFD.
    const struct {
        std::int32_t status;
        std::optional<std::string> kit_text;
        std::optional<std::string_view> context;
        AudioError expected;
    } cases[] = {
        {-6, "feed missing", std::nullopt, AudioError::DriverNotInstalled{}},
        {-5, "device gone", std::nullopt, AudioError::DeviceUnavailable{"device gone"}},
        {-4, "no", "us.zoom.xos", AudioError::PermissionDenied{K::SystemAudio}},
        {-4, "no", std::nullopt, AudioError::PermissionDenied{K::Microphone}},
        {-3, "no such process", "pid 7", AudioError::MeetingAppNotFound{"pid 7"}},
        {-3, "no such process", std::nullopt, AudioError::MeetingAppNotFound{"no such process"}},
        {-2, "macOS 13.0", std::nullopt, AudioError::UnsupportedOs{"macOS 13.0"}},
        {-1, "null argument", std::nullopt, AudioError::Platform{-1, "null argument"}},
        {-9, std::nullopt, std::nullopt, AudioError::Platform{-9, "QXAudioKit error -9"}},
        {0, std::nullopt, "us.zoom.xos", AudioError::Platform{0, "QXAudioKit error 0"}},
        {-10, std::string("bad \xC3 byte"), std::nullopt, AudioError::Platform{-10, "bad \xEF\xBF\xBD byte"}},
    };
    for (const auto& c : cases) {
        kit.last_error = c.kit_text;
        // Set back for each row, so the check below counts the frees of that row alone.
        kit.string_frees = 0;
        EXPECT_EQ(kit_error(ScriptedKit::api(), c.status, c.context), c.expected) << c.status;
        // The kit's copy of the text is always handed back.
        EXPECT_EQ(kit.string_frees, c.kit_text ? 1 : 0) << c.status;
    }
}

// The records arrive in the reverse of the expected order: playing, idle, in a call. The listing
// therefore shows the sorting as well as the copying.
TEST_F(KitMapping, MeetingAppRecordsAreCopiedWithAbsentPidsAndEmptyNames) {
    // The byte 0xFF never occurs in valid UTF-8, so it has to be replaced by U+FFFD in the copied
    // id.
    char bad[] = {'b', 'a', static_cast<char>(0xFF), 0};
    kit.apps = {
        {.bundle_id = bad, .name = nullptr, .pid = 0, .process_count = 1, .in_call = 0, .producing_audio = 1,
         .is_browser = 0, .reserved = {}},
        {.bundle_id = nullptr, .name = const_cast<char*>("Neg"), .pid = -4, .process_count = 1, .in_call = 0,
         .producing_audio = 0, .is_browser = 0, .reserved = {}},
        {.bundle_id = const_cast<char*>("us.zoom.xos"), .name = const_cast<char*>("zoom.us"), .pid = 42,
         .process_count = 2, .in_call = 2, .producing_audio = 0, .is_browser = 0, .reserved = {}},
    };
    auto apps = backend.meeting_apps();
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->size(), 3U);
    // The in_call byte was 2, which counts as true, so this record moves to the front and gets the
    // clock's time.
    EXPECT_EQ((*apps)[0], (audio::MeetingApp{"us.zoom.xos", "zoom.us", 42, true, 1'700'000'000'000, false, false}));
    // Pid 0 becomes absent and the null name an empty string. Playing audio puts this record ahead
    // of the idle one.
    EXPECT_EQ((*apps)[1], (audio::MeetingApp{"ba\xEF\xBF\xBD", "", std::nullopt, false, std::nullopt, false, true}));
    EXPECT_EQ((*apps)[2], (audio::MeetingApp{"", "Neg", std::nullopt, false, std::nullopt, false, false}));
}

// A failure must not be mistaken for a listing without calls, which would erase the start times.
TEST_F(KitMapping, FailedListingIsReturnedAndKeepsTheCallStartTimes) {
    kit.apps = {{.bundle_id = const_cast<char*>("us.zoom.xos"), .name = const_cast<char*>("Zoom"), .pid = 1,
                 .process_count = 1, .in_call = 1, .producing_audio = 0, .is_browser = 0, .reserved = {}}};
    ASSERT_TRUE(backend.meeting_apps());
    // The script answers every following call with this status until it is set back.
    kit.status = -7;
    kit.last_error = "AudioObjectGetPropertyData failed: OSStatus -50";
    auto failed = backend.meeting_apps();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (AudioError::Platform{-7, "AudioObjectGetPropertyData failed: OSStatus -50"}));
    EXPECT_EQ(backend.debug(), R"(MacAudioBackend { call_started: {"us.zoom.xos": 1700000000000} })");

    kit.status = 0;
    // The clock moves before the next listing, so a restarted call would report 1700000002000 and
    // be caught.
    clock.advance(std::chrono::seconds(2));
    auto again = backend.meeting_apps();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].call_started_at_unix_ms, 1'700'000'000'000U);
}

// Runs each raw answer through all four paths: both queries and both requests.
TEST_F(KitMapping, PermissionAnswersOutsideTheKnownStatesAreUnknown) {
    // The value 256 guards against narrowing: cut to one byte it would be 0, which means granted.
    const struct {
        std::int32_t raw;
        PermissionStatus status;
    } cases[] = {{0, PermissionStatus::Granted}, {1, PermissionStatus::Denied}, {2, PermissionStatus::NotDetermined},
                 {3, PermissionStatus::Unknown}, {7, PermissionStatus::Unknown}, {-1, PermissionStatus::Unknown},
                 {256, PermissionStatus::Unknown}};
    for (const auto& c : cases) {
        kit.microphone = c.raw;
        // System audio is held at denied while the microphone varies, so reading the wrong one
        // would show.
        kit.system_audio = 1;
        EXPECT_EQ(backend.permissions(), (audio::PermissionPair{c.status, PermissionStatus::Denied})) << c.raw;
        EXPECT_EQ(backend.request_permission(PermissionKind::Microphone), c.status) << c.raw;
        kit.system_audio = c.raw;
        EXPECT_EQ(backend.request_permission(PermissionKind::SystemAudio), c.status) << c.raw;
    }
}

// The virtual microphone counts as installed when its own flag is set and the feed device exists,
// and as in use only when it is also installed.
TEST_F(KitMapping, DeviceSnapshotNeedsTheFeedDeviceForAnInstalledMicrophone) {
    // The last row has in_use set without installed and must report neither. The headphone bytes
    // 255 and 7 are neither 0 nor 1, so they become unknown.
    const struct {
        std::uint8_t installed, in_use, headphones;
        std::int32_t feed;
        bool want_installed, want_in_use;
        std::optional<bool> want_headphones;
    } cases[] = {
        {1, 1, 1, 1, true, true, true},
        {1, 1, 0, 0, false, false, false},  // the feed device is missing
        {1, 0, 255, 1, true, false, std::nullopt},
        {0, 1, 7, 1, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        kit.devices = {.default_input_name = const_cast<char*>("Mic"), .default_output_name = nullptr,
                       .output_is_headphones = c.headphones, .virtual_mic_installed = c.installed,
                       .virtual_mic_in_use = c.in_use, .reserved = {}};
        kit.feed_exists = c.feed;
        const audio::DeviceSnapshot snapshot = backend.devices();
        EXPECT_EQ(snapshot, (audio::DeviceSnapshot{"Mic", std::nullopt, c.want_headphones, c.want_installed,
                                                   c.want_in_use, false}));
    }
    // Compared as a C string, which also shows that the UID given to the kit ends in a NUL.
    EXPECT_STREQ(kit.devices_uid, "io.orvandelle.desktop.virtualmic");
}

// One failing status is applied to every query. Devices and preferences fall back to defaults, the
// output choice is just logged, and the output list alone returns an error.
TEST_F(KitMapping, FailedQueriesDegradeAndLogTheirCode) {
    qx::testing::LogCapture logs;
    kit.status = -5;
    // All three preferences are set, so getting the defaults below proves that a failed call's
    // record is not used.
    kit.accessibility = {1, 1, 1, {}};
    EXPECT_EQ(backend.devices(), audio::DeviceSnapshot{});
    EXPECT_EQ(backend.accessibility_prefs(), audio::AccessibilityPrefs{});
    backend.set_preferred_output("spk");
    auto outputs = backend.output_devices();
    ASSERT_FALSE(outputs);
    EXPECT_TRUE(outputs.error().is<AudioError::DeviceUnavailable>());

    // The log must hold one line for each failure, with the kit's status as a field and not merely
    // in the text.
    const auto devices_lines = logs.find("querying audio devices failed");
    ASSERT_EQ(devices_lines.size(), 1U);
    EXPECT_EQ(devices_lines[0].level, log::Level::warn);
    EXPECT_EQ(*devices_lines[0].field("code"), "-5");
    const auto output_lines = logs.find("setting the playback output failed");
    ASSERT_EQ(output_lines.size(), 1U);
    EXPECT_EQ(*output_lines[0].field("code"), "-5");

    kit.status = 0;
    // With the status back at 0 the same scripted values come through, so the failure alone had
    // hidden them.
    EXPECT_EQ(backend.accessibility_prefs(), (audio::AccessibilityPrefs{true, true, true}));
}

// The skipped record is marked as system default, which shows that no flag saves a record without
// a UID. In the last record 9 becomes unknown headphones, while 3 still counts as the default.
TEST_F(KitMapping, OutputDevicesSkipRecordsWithoutAUid) {
    kit.outputs = {
        {.uid = nullptr, .name = const_cast<char*>("Ghost"), .is_headphones = 1, .is_system_default = 1, .reserved = {}},
        {.uid = const_cast<char*>("hp"), .name = nullptr, .is_headphones = 1, .is_system_default = 0, .reserved = {}},
        {.uid = const_cast<char*>("tv"), .name = const_cast<char*>("TV"), .is_headphones = 9, .is_system_default = 3,
         .reserved = {}},
    };
    auto outputs = backend.output_devices();
    ASSERT_TRUE(outputs);
    EXPECT_EQ(*outputs, (std::vector<audio::OutputDevice>{{"hp", "", true, false}, {"tv", "TV", std::nullopt, true}}));
}

TEST_F(KitMapping, PreferredOutputWithANulByteClearsTheChoice) {
    backend.set_preferred_output("usb-dac");
    EXPECT_EQ(kit.preferred, "usb-dac");
    // The length 7 keeps the NUL and the "dac" after it; without it the string would be a plain
    // "usb" and would be accepted.
    backend.set_preferred_output(std::string("usb\0dac", 7));
    EXPECT_TRUE(kit.preferred_null);
    // A choice is made again so that the nullopt after it has something to clear.
    backend.set_preferred_output("usb-dac");
    backend.set_preferred_output(std::nullopt);
    EXPECT_TRUE(kit.preferred_null);
}

// Tries both ends, the microphone alone and the output alone. Voice processing and capture follow
// the microphone; playback follows the output.
TEST_F(KitMapping, VoiceIoConfigurationFollowsTheGivenEnds) {
    const struct {
        bool mic, listen;
        std::uint8_t processing, capture, playback;
    } cases[] = {{true, true, 1, 1, 1}, {true, false, 1, 1, 0}, {false, true, 0, 0, 1}};
    for (const auto& c : cases) {
        auto stream = backend.open_voice_io(c.mic ? sink() : nullptr, c.listen ? source() : nullptr);
        ASSERT_TRUE(stream);
        EXPECT_EQ(kit.voice_config.voice_processing, c.processing);
        EXPECT_EQ(kit.voice_config.capture_mic, c.capture);
        EXPECT_EQ(kit.voice_config.playback, c.playback);
        // An end that was not given must reach the kit without its callback function as well as
        // without its flag.
        EXPECT_EQ(kit.voice_capture_fn, c.mic);
        EXPECT_EQ(kit.voice_render_fn, c.listen);
        EXPECT_EQ((*stream)->debug(), fmt::format("MacStream {{ kind: \"voice-io\", live: true, capture: {}, render: {} }}",
                                                  c.mic, c.listen));
    }
}

// Goes through several ways for an open to fail; in each the sink must be released, though the kit
// had been given its address.
TEST_F(KitMapping, CreateWithoutAHandleFailsAndReleasesTheSink) {
    // The kit now reports success but leaves the handle null. The status stays 0, which explains
    // the odd looking error text below.
    kit.give_handle = false;
    auto tap = backend.open_meeting_capture({audio::MeetingTarget::BundleId{"us.zoom.xos"}}, sink());
    ASSERT_FALSE(tap);
    EXPECT_EQ(tap.error(), (AudioError::Platform{0, "QXAudioKit error 0"}));
    EXPECT_EQ(counters.use_count(), 1);  // the sink is gone

    kit.give_handle = true;
    kit.status = -4;
    auto denied = backend.open_meeting_capture({audio::MeetingTarget::Pid{77}}, sink());
    ASSERT_FALSE(denied);
    // The same status -4 gives two different answers here: a tap passes its target as context and
    // means system audio, while voice IO passes none and means the microphone.
    EXPECT_EQ(denied.error(), (AudioError::PermissionDenied{PermissionKind::SystemAudio}));
    auto mic_denied = backend.open_voice_io(sink(), nullptr);
    ASSERT_FALSE(mic_denied);
    EXPECT_EQ(mic_denied.error(), (AudioError::PermissionDenied{PermissionKind::Microphone}));
    kit.status = -3;
    auto gone = backend.open_meeting_capture({audio::MeetingTarget::Pid{77}}, sink());
    ASSERT_FALSE(gone);
    // The target that was asked for takes the place of the kit's own text.
    EXPECT_EQ(gone.error(), (AudioError::MeetingAppNotFound{"pid 77"}));
    // One final count covers the three refusals above: a sink kept by any of them would raise it
    // above 1.
    EXPECT_EQ(counters.use_count(), 1);
}

// After a refused stop the kit may still call back, so the source must survive until a later stop
// succeeds.
TEST_F(KitMapping, RefusedStopKeepsTheContextsAndCanBeRepeated) {
    auto stream = backend.open_virtual_mic_feed(source());
    ASSERT_TRUE(stream);
    // One refusal is scripted, so the second stop succeeds.
    kit.stop_statuses = {-7};
    kit.last_error = "AudioDeviceStop(9) failed: OSStatus -50";
    auto refused = (*stream)->stop();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (AudioError::Platform{-7, "AudioDeviceStop(9) failed: OSStatus -50"}));
    EXPECT_TRUE((*stream)->is_running());
    // One reference is the fixture's and the other the source's, so the source is still alive.
    EXPECT_EQ(counters.use_count(), 2);

    EXPECT_TRUE((*stream)->stop());
    EXPECT_FALSE((*stream)->is_running());
    EXPECT_EQ(counters.use_count(), 1);
    EXPECT_TRUE((*stream)->stop());
    // stop() was called three times: refused, accepted, and then answered by the stream itself.
    EXPECT_EQ(kit.stops, 2);  // the stop after success does not reach the kit
    EXPECT_EQ((*stream)->debug(), R"(MacStream { kind: "device-output", live: true, capture: false, render: false })");
}

// If the contexts went first, a callback during the destroy would use freed memory.
TEST_F(KitMapping, DroppingAStreamDestroysTheKitObjectBeforeReleasingItsContexts) {
    auto stream = backend.open_meeting_capture({audio::MeetingTarget::BundleId{"us.zoom.xos"}}, sink());
    ASSERT_TRUE(stream);
    long held_during_destroy = 0;
    // Runs inside the kit's destroy call, so it sees the count at the moment that matters.
    kit.on_destroy = [&] { held_during_destroy = counters.use_count(); };
    stream->reset();
    EXPECT_EQ(kit.destroys, 1);
    // The fixture and the living sink make 2; a result of 1 would mean the sink had been released
    // too early.
    EXPECT_EQ(held_during_destroy, 2);
    EXPECT_EQ(counters.use_count(), 1);
}

// The kit answers with a number, and values such as 2 or -1 must not pass as running just because
// they are nonzero.
TEST_F(KitMapping, IsRunningIsTheKitsAnswerOfOne) {
    auto stream = backend.open_voice_io(sink(), source());
    ASSERT_TRUE(stream);
    for (const std::int32_t answer : {1, 0, 2, -1}) {
        kit.running = answer;
        EXPECT_EQ((*stream)->is_running(), answer == 1) << answer;
    }
}

// Sets up the kit with good and bad statuses and with another version, and expects only the
// version to cause a refusal.
TEST(KitBackendMaker, TheInterfaceVersionAloneDecides) {
    struct Case {
        const char* what;
        // A plain function pointer, as in the kit's table, so the lambdas of the rows must not
        // capture anything.
        std::int32_t (*version)();
        std::int32_t status;  // of every other kit call, the device lists included
        std::optional<AudioError> refusal;
    };
    const Case cases[] = {
        {"healthy", [] { return 1; }, 0, std::nullopt},
        // One listing that fails at start-up must not keep the process off the kit.
        {"listing fails", [] { return 1; }, QXAK_E_DEVICE, std::nullopt},
        {"listing fails otherwise", [] { return 1; }, QXAK_E_OTHER, std::nullopt},
        {"another version", [] { return 2; }, 0, AudioError::Platform{-10, "QXAudioKit ABI 2, expected 1"}},
    };
    for (const Case& c : cases) {
        ScriptedKit& kit = ScriptedKit::reset();
        kit.status = c.status;
        KitApi api = ScriptedKit::api();
        // The table is a copy, so replacing this entry affects the one backend being made and not
        // the script.
        api.abi_version = c.version;
        auto made = make_kit_backend(api);
        if (c.refusal) {
            ASSERT_FALSE(made) << c.what;
            EXPECT_EQ(made.error(), *c.refusal) << c.what;
        } else {
            ASSERT_TRUE(made) << c.what << ": " << made.error().message();
            EXPECT_NE(*made, nullptr) << c.what;
        }
    }
    ScriptedKit::reset();
    KitApi other = ScriptedKit::api();
    other.abi_version = [] { return 2; };
    // Checks the full text a user would see, in which the error adds its own prefix and the code
    // -10.
    EXPECT_EQ(make_kit_backend(other).error().message(), "platform error -10: QXAudioKit ABI 2, expected 1");
}

TEST(KitBackendMaker, TheRealKitOfVersionOneIsTakenWithNothingAskedOfItsPlatform) {
    // No simulated world is bound here, so every platform call of the kit would fail.
    auto made = make_kit_backend();
    // Success here shows that nothing but the version was asked for while the backend was made.
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_NE(*made, nullptr);
}

// Calls the trampolines directly with each argument missing in turn, then once with everything
// present to show that the same objects do work.
TEST(Trampolines, MissingPiecesAreIgnored) {
    auto counters = std::make_shared<audio::StreamCounters>();
    auto [tx, rx] = audio::make_audio_ring(16);
    audio::CaptureSink sink({}, counters);
    std::vector<audio::MixSource> mix;
    mix.emplace_back(audio::MixSource::Mode::PlayAll, 0, std::move(rx), std::make_shared<audio::GainCell>(1.0F));
    audio::RenderSource source(std::move(mix), counters);
    const float block[4] = {0.5F, 0.5F, 0.5F, 0.5F};

    capture_trampoline(nullptr, block, 4, 1);
    capture_trampoline(&sink, nullptr, 4, 1);
    capture_trampoline(&sink, block, 0, 1);
    // A count of 0 after three calls shows that none of them reached the sink.
    EXPECT_EQ(counters->frames.load(), 0U);
    capture_trampoline(&sink, block, 4, 99);
    EXPECT_EQ(counters->frames.load(), 4U);
    // The host time given with the accepted block is passed on; the 1 from the ignored calls left
    // no trace.
    EXPECT_EQ(counters->last_host_time_ns.load(), 99U);

    (void)tx.push(block);
    // The value 9 does not occur in the source, so any write to the buffer can be seen.
    float out[4] = {9, 9, 9, 9};
    EXPECT_EQ(render_trampoline(nullptr, out, 4), 0U);
    EXPECT_EQ(render_trampoline(&source, nullptr, 4), 0U);
    EXPECT_EQ(render_trampoline(&source, out, 0), 0U);
    EXPECT_EQ(out[0], 9.0F);  // left alone
    // The ring holds exactly the 4 samples pushed above, so the whole buffer is replaced by 0.5,
    // up to its last element.
    EXPECT_EQ(render_trampoline(&source, out, 4), 4U);
    EXPECT_EQ(out[3], 0.5F);
}

}  // namespace
}  // namespace qx::platform_macos::test
