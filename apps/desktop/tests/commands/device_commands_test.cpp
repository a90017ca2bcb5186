/*
 * Checks the device commands in two ways: the status rules alone, on hand-made facts, and whole
 * commands sent through the dispatcher and a real engine to a scripted backend. A test sets the
 * backend's answers, then call() invokes a command, runs the io_context until its work is done and
 * returns the reply as JSON text. Test and engine share one backend object, so a changed field
 * takes effect at the next command. The engine's session, alerts and cached application list last
 * from one call to the next within a test, so the order of calls matters.
 */
#include "qx/desktop/commands/device_commands.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/audio_error.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/engine/engine.hpp"
#include "qx/json.hpp"
#include "qx/testing/manual_clock.hpp"
#include "qx/testing/recording_event_sink.hpp"

namespace qx::desktop {
namespace {

using audio::AudioError;
using audio::DeviceSnapshot;
using audio::MeetingApp;
using audio::PermissionKind;
using audio::PermissionStatus;
using engine::SessionStatus;
using Json = nlohmann::json;

// A backend whose device, permission and application answers the test sets; a query
// marked to throw fails the blocking task that runs it.
class ProbeBackend final : public audio::AudioBackend {
public:
    // Stands for either a value or an AudioError. A returned error and a thrown exception are
    // separate failures here, and the tests cover both.
    template <class T>
    using Answer = std::expected<T, AudioError>;

    std::string debug() const override { return "ProbeBackend"; }
    Answer<std::vector<MeetingApp>> meeting_apps() override { return pick(apps); }
    // Does not look at `throws`, so the permissions can still be read when the other queries fail.
    // FailedDeviceQueryGivesTheEmptySnapshot depends on this: the microphone stays Granted and its
    // entry reads "missing", not "permissionDenied".
    audio::PermissionPair permissions() override {
        std::lock_guard lock(mutex);
        return perms;
    }
    Answer<PermissionStatus> request_permission(PermissionKind kind) override {
        std::lock_guard lock(mutex);
        // The kind is recorded before the throw, so even a failing request leaves a trace in
        // `asked`.
        asked.push_back(kind);
        if (throws) throw std::runtime_error("platform gone");
        return requested;
    }
    // The return type has no room for an AudioError, so throwing is the one way this query can
    // fail.
    DeviceSnapshot devices() override { return pick(snapshot); }
    audio::AccessibilityPrefs accessibility_prefs() override { return {}; }
    Answer<std::vector<audio::OutputDevice>> output_devices() override { return pick(outputs); }
    void set_preferred_output(std::optional<std::string>) override {}
    // The three stream openers refuse with DeviceUnavailable: these tests put a session live by
    // writing the engine's state, so no audio stream has to be opened.
    StreamResult open_meeting_capture(const audio::MeetingTarget&, std::unique_ptr<audio::CaptureSink>) override {
        return std::unexpected(AudioError{AudioError::DeviceUnavailable{"probe"}});
    }
    StreamResult open_voice_io(std::unique_ptr<audio::CaptureSink>, std::unique_ptr<audio::RenderSource>) override {
        return std::unexpected(AudioError{AudioError::DeviceUnavailable{"probe"}});
    }
    StreamResult open_virtual_mic_feed(std::unique_ptr<audio::RenderSource>) override {
        return std::unexpected(AudioError{AudioError::DeviceUnavailable{"probe"}});
    }

    // Taken by the backend's own queries, which may run on a blocking pool thread. Tests set the
    // fields without it, between commands, when call() has already waited for the previous reply.
    std::mutex mutex;
    bool throws = false;  // every query throws (the blocking task fails)
    // A default-constructed std::expected holds a value, so until a test sets them both lists are
    // a successful empty answer, not an error.
    Answer<std::vector<MeetingApp>> apps;
    Answer<std::vector<audio::OutputDevice>> outputs;
    Answer<PermissionStatus> requested = PermissionStatus::Granted;
    DeviceSnapshot snapshot;
    // The microphone comes first and system audio second; LiveSessionFollowsTheSystemAudioAlert
    // sets Denied in the first place to get the microphone error.
    audio::PermissionPair perms{PermissionStatus::Granted, PermissionStatus::Granted};
    // Kinds passed to request_permission, in call order. It grows until a test clears it.
    std::vector<PermissionKind> asked;

private:
    // Gives out a copy made while the lock is still held, so the caller keeps no reference into
    // fields that the test changes later. It serves both the Answer fields and the plain snapshot.
    template <class T>
    T pick(const T& answer) {
        std::lock_guard lock(mutex);
        // Checked before the answer is used, so `throws` wins over a stored value or a stored
        // AudioError.
        if (throws) throw std::runtime_error("platform gone");
        return answer;
    }
};

// Builds an application whose bundle id follows from its name, so app("Zoom", true) has the id
// "com.example.Zoom" and pid 42. The fields not named keep their defaults, which the listing test
// sees as null and false.
MeetingApp app(std::string name, bool in_call) {
    return MeetingApp{.bundle_id = "com.example." + name, .name = name, .pid = 42, .in_call = in_call};
}

// The real engine over the probe backend behind the dispatcher; task commands run on
// the test's io_context, their platform calls on the blocking pool.
class DeviceCommandsTest : public ::testing::Test {
protected:
    // The engine gets the same backend and sink objects that the fixture keeps, which is how a
    // test can steer the one and look at the state of the other.
    DeviceCommandsTest()
        : backend_(std::make_shared<ProbeBackend>()),
          sink_(std::make_shared<qx::testing::RecordingEventSink>()),
          engine_(std::make_shared<engine::Engine>(engine::EngineParts{.backend = backend_, .sink = sink_},
                                                   Settings::defaults(), clock_)) {
        // Must come before the first command, since the device commands reach the engine through
        // the dispatcher's managed states.
        dispatcher_.states().manage_engine(std::make_shared<EngineCommands>(engine_));
    }

    // The one reply of the command: ok and its JSON text.
    std::pair<bool, std::string> call(std::string_view name, const Json& args = Json::object()) {
        // Collects every reply instead of keeping the last, so that a command answering twice is
        // caught by the size check below.
        std::vector<std::pair<bool, std::string>> replies;
        // invoke() returning true says only that the command was taken on; its result comes
        // through the callback, which may run later, inside io_.run(). The callback refers to the
        // local `replies`, so the loop has to finish before this function returns.
        EXPECT_TRUE(dispatcher_.invoke(name, args, "main", [&](bool ok, std::string json) {
            replies.emplace_back(ok, std::move(json));
        }));
        // Blocks until no work is left, including the wait for a platform call on the blocking
        // pool.
        io_.run();
        // After run() has ended for lack of work the context counts as stopped, and a further
        // run() would return at once. Restarting makes call() usable many times in one test.
        io_.restart();
        EXPECT_EQ(replies.size(), 1U);
        // A missing reply has already failed the check above; the empty pair avoids calling
        // front() on an empty vector.
        return replies.empty() ? std::pair<bool, std::string>{} : replies.front();
    }

    // Also checks that the command succeeded, since a device status is expected even when the
    // device query fails.
    Json status() {
        auto [ok, text] = call("get_device_status");
        EXPECT_TRUE(ok) << text;
        return Json::parse(text);
    }

    // Writes the session state directly instead of starting a session. With no meeting given, the
    // engine's present meeting is left as it was.
    void go_live(std::optional<std::string> meeting) {
        engine_->with_state([&](engine::SessionState& s) {
            s.status = SessionStatus::Live;
            if (meeting) s.meeting = app(*meeting, true);
        });
    }

    // Members are built in the order declared here and destroyed in reverse. The clock, backend
    // and sink must precede the engine, which is made from them, and io_ must precede the
    // dispatcher, which takes its executor.
    qx::testing::ManualClock clock_;
    std::shared_ptr<ProbeBackend> backend_;
    std::shared_ptr<qx::testing::RecordingEventSink> sink_;
    std::shared_ptr<engine::Engine> engine_;
    boost::asio::io_context io_;
    CommandDispatcher dispatcher_{io_.get_executor()};
};

// The expected JSON of one entry. An absent name or detail becomes an explicit null, because an
// object without the key would not compare equal.
Json entry(const char* state, std::optional<std::string> name, std::optional<std::string> detail) {
    return Json{{"state", state}, {"name", name ? Json(*name) : Json()}, {"detail", detail ? Json(*detail) : Json()}};
}

// Every row of the condition table, one entry at a time: the first condition that
// holds decides state, name and detail.
TEST(DeviceStatusTable, FirstMatchingConditionDecides) {
    // The starting point has every device present and in order, so each case below differs from it
    // only in what its lambda changes.
    const DeviceSnapshot headset{.default_input_name = "Built-in Mic",
                                 .default_output_name = "Headset",
                                 .output_is_headphones = true,
                                 .virtual_mic_installed = true,
                                 .virtual_mic_in_use = true};
    struct Case {
        const char* what;
        DeviceFacts facts;
        // A case checks this one entry and ignores the other three, which its change may affect as
        // well.
        const char* entry;  // which entry is checked
        Json expected;
    };
    // Returns a fresh copy for each case, so no change carries over into the next. The session and
    // application list keep their defaults, which the meeting audio rules treat as not running and
    // nothing detected.
    auto with = [&](auto change) {
        DeviceFacts f{.devices = headset, .microphone = PermissionStatus::Granted};
        change(f);
        return f;
    };
    const Case cases[] = {
        {"mic denied wins over a present input", with([](DeviceFacts& f) { f.microphone = PermissionStatus::Denied; }),
         "microphone", entry("error", std::nullopt, "microphone.permissionDenied")},
        {"mic denied without input", with([](DeviceFacts& f) {
             // Both microphone conditions hold here. The denied permission is tested first, so the
             // detail is "permissionDenied" and not "missing".
             f.microphone = PermissionStatus::Denied;
             f.devices.default_input_name.reset();
         }),
         "microphone", entry("error", std::nullopt, "microphone.permissionDenied")},
        {"no input device", with([](DeviceFacts& f) { f.devices.default_input_name.reset(); }), "microphone",
         entry("error", std::nullopt, "microphone.missing")},
        {"mic not determined, input present", with([](DeviceFacts& f) { f.microphone = PermissionStatus::NotDetermined; }),
         "microphone", entry("ok", "Built-in Mic", std::nullopt)},
        {"headphones", with([](DeviceFacts&) {}), "output", entry("ok", "Headset", "output.headphones")},
        {"speakers", with([](DeviceFacts& f) {
             // Needs an explicit false: that gives the echo warning, while an unset value, as in
             // "headphones unknown", gives "ok" with no detail.
             f.devices.output_is_headphones = false;
             f.devices.default_output_name = "Speakers";
         }),
         "output", entry("warning", "Speakers", "output.speakersEchoRisk")},
        {"speakers without a name", with([](DeviceFacts& f) {
             f.devices.output_is_headphones = false;
             // The warning depends on the headphones flag alone, so it stays when the device has
             // no name, and the name is written as null.
             f.devices.default_output_name.reset();
         }),
         "output", entry("warning", std::nullopt, "output.speakersEchoRisk")},
        {"headphones unknown", with([](DeviceFacts& f) { f.devices.output_is_headphones.reset(); }), "output",
         entry("ok", "Headset", std::nullopt)},
        {"live, system audio alert", with([](DeviceFacts& f) {
             f.session = SessionStatus::Live;
             f.meeting_name = "Zoom";
             // With a running session the alert alone turns "receiving" into "silent"; the entry
             // still carries the meeting's name.
             f.system_audio_alert = true;
         }),
         "meetingAudio", entry("warning", "Zoom", "meetingAudio.silent")},
        {"paused, no alert", with([](DeviceFacts& f) {
             // A paused session follows the same rule as a live one, so its meeting audio is
             // "receiving" and not "idle".
             f.session = SessionStatus::Paused;
             f.meeting_name = "Zoom";
         }),
         "meetingAudio", entry("ok", "Zoom", "meetingAudio.receiving")},
        {"live without a meeting", with([](DeviceFacts& f) { f.session = SessionStatus::Live; }), "meetingAudio",
         entry("ok", std::nullopt, "meetingAudio.receiving")},
        {"starting counts as not running", with([](DeviceFacts& f) {
             f.session = SessionStatus::Starting;
             // Set to show that the alert is ignored here: before the session is live the idle
             // rule applies, and the state is "unknown" instead of a warning.
             f.system_audio_alert = true;
         }),
         "meetingAudio", entry("unknown", std::nullopt, "meetingAudio.idle")},
        {"idle, first app in a call", with([](DeviceFacts& f) {
             // Teams is passed over because it is not in a call, and Zoom is taken before Meet
             // because it stands earlier in the list.
             f.detected_apps = {app("Teams", false), app("Zoom", true), app("Meet", true)};
         }),
         "meetingAudio", entry("ok", "Zoom", "meetingAudio.idle")},
        {"idle, none in a call", with([](DeviceFacts& f) { f.detected_apps = {app("Teams", false)}; }), "meetingAudio",
         entry("unknown", std::nullopt, "meetingAudio.idle")},
        {"driver missing", with([](DeviceFacts& f) { f.devices.virtual_mic_installed = false; }), "virtualMic",
         entry("error", std::nullopt, "virtualMic.notInstalled")},
        {"mic in use", with([](DeviceFacts& f) { f.meeting_name = "Zoom"; }), "virtualMic",
         entry("ok", "Orvandelle Mic", "virtualMic.inUse")},
        {"installed, not selected", with([](DeviceFacts& f) {
             f.devices.virtual_mic_in_use = false;
             // The not-selected warning names the meeting application, where the microphone has
             // still to be chosen. While the virtual microphone is in use, the entry gives the
             // microphone's own name instead, as the case above shows.
             f.meeting_name = "Zoom";
         }),
         "virtualMic", entry("warning", "Zoom", "virtualMic.notSelected")},
        {"installed, not selected, no session", with([](DeviceFacts& f) { f.devices.virtual_mic_in_use = false; }),
         "virtualMic", entry("warning", std::nullopt, "virtualMic.notSelected")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Goes through the written text and back, so the comparison covers the JSON conversion
        // too. The parsed type does not keep key order, which is why WrittenInKeyOrder compares
        // the text itself.
        const Json written = Json::parse(json::dump(nlohmann::ordered_json(device_status(c.facts))));
        EXPECT_EQ(written.at(c.entry), c.expected);
    }
}

// Keys in their order, absent values as null.
TEST(DeviceStatusTable, WrittenInKeyOrder) {
    // Each entry is given as state, name and detail, and the entries follow the order microphone,
    // output, meetingAudio, virtualMic.
    const DeviceStatus status{{DeviceState::Ok, "Mic", std::nullopt},
                              {DeviceState::Warning, std::nullopt, "output.speakersEchoRisk"},
                              {DeviceState::Unknown, std::nullopt, "meetingAudio.idle"},
                              {DeviceState::Error, std::nullopt, "virtualMic.notInstalled"}};
    // Compared as text because ordered_json keeps the order in which keys were added, and a
    // comparison of parsed objects would not notice a changed order.
    EXPECT_EQ(json::dump(nlohmann::ordered_json(status)),
              R"({"microphone":{"state":"ok","name":"Mic","detail":null},)"
              R"("output":{"state":"warning","name":null,"detail":"output.speakersEchoRisk"},)"
              R"("meetingAudio":{"state":"unknown","name":null,"detail":"meetingAudio.idle"},)"
              R"("virtualMic":{"state":"error","name":null,"detail":"virtualMic.notInstalled"}})");
}

// The listing replaces the engine's cached list, which the idle status then reads.
TEST_F(DeviceCommandsTest, ListingMeetingAppsFeedsTheIdleStatus) {
    // Nothing has been listed yet, so the engine's cache is empty and the idle status has no
    // application to name.
    EXPECT_EQ(status().at("meetingAudio"), entry("unknown", std::nullopt, "meetingAudio.idle"));

    backend_->apps = std::vector<MeetingApp>{app("Teams", false), app("Zoom", true)};
    auto [ok, text] = call("list_meeting_apps");
    ASSERT_TRUE(ok) << text;
    // Teams stays first although only Zoom is in a call: the reply keeps the backend's order.
    EXPECT_EQ(text,
              R"([{"bundleId":"com.example.Teams","name":"Teams","pid":42,"inCall":false,"callStartedAtUnixMs":null,)"
              R"("isBrowser":false,"producingAudio":false},)"
              R"({"bundleId":"com.example.Zoom","name":"Zoom","pid":42,"inCall":true,"callStartedAtUnixMs":null,)"
              R"("isBrowser":false,"producingAudio":false}])");
    EXPECT_EQ(engine_->meeting_apps().size(), 2U);
    // Asking for the status does not list applications again; Zoom comes from the cache that the
    // command above filled.
    EXPECT_EQ(status().at("meetingAudio"), entry("ok", "Zoom", "meetingAudio.idle"));

    // A failed listing keeps the cached list.
    backend_->apps = std::unexpected(AudioError{AudioError::Platform{-50, "bad param"}});
    // The platform error's number and text are both put into the message, under the general code
    // "internal".
    EXPECT_EQ(call("list_meeting_apps"),
              std::make_pair(false, std::string(R"({"code":"internal","message":"platform error -50: bad param"})")));
    EXPECT_EQ(engine_->meeting_apps().size(), 2U);
}

// While a live session's system audio is flagged missing, the meeting audio is silent;
// once the alert is cleared it is received. The microphone follows the permission.
TEST_F(DeviceCommandsTest, LiveSessionFollowsTheSystemAudioAlert) {
    // virtual_mic_in_use is left at its default, which leads to the "notSelected" entry checked
    // below.
    backend_->snapshot = {.default_input_name = "USB Mic",
                          .default_output_name = "Speakers",
                          .output_is_headphones = false,
                          .virtual_mic_installed = true};
    backend_->perms = {PermissionStatus::Denied, PermissionStatus::Granted};
    go_live("Zoom");
    // The id returned by raise_alert is kept because clearing the alert later needs it. Both steps
    // run inside with_alerts, which hands out the alert set to work on.
    const std::string id = engine_->with_alerts([&](engine::ActiveAlerts& alerts) {
        return engine_->raise_alert(alerts, engine::AlertKind::PermissionMissing{PermissionKind::SystemAudio},
                                    engine::AlertSeverity::Warning);
    });

    const Json live = status();
    EXPECT_EQ(live.at("microphone"), entry("error", std::nullopt, "microphone.permissionDenied"));
    EXPECT_EQ(live.at("output"), entry("warning", "Speakers", "output.speakersEchoRisk"));
    EXPECT_EQ(live.at("meetingAudio"), entry("warning", "Zoom", "meetingAudio.silent"));
    // The name here comes from the live session's meeting, since no application has been listed in
    // this test.
    EXPECT_EQ(live.at("virtualMic"), entry("warning", "Zoom", "virtualMic.notSelected"));

    engine_->with_alerts([&](engine::ActiveAlerts& alerts) { engine_->clear_alert(alerts, id); });
    // The session is untouched between the two status calls, so the change from "silent" to
    // "receiving" is due to the alert alone.
    EXPECT_EQ(status().at("meetingAudio"), entry("ok", "Zoom", "meetingAudio.receiving"));

    // A microphone alert says nothing about the meeting audio.
    engine_->with_alerts([&](engine::ActiveAlerts& alerts) {
        // The same alert type as before with another permission kind, so the status has to look at
        // the kind and not just at the presence of a PermissionMissing alert.
        engine_->raise_alert(alerts, engine::AlertKind::PermissionMissing{PermissionKind::Microphone},
                             engine::AlertSeverity::Warning);
    });
    EXPECT_EQ(status().at("meetingAudio"), entry("ok", "Zoom", "meetingAudio.receiving"));
}

// A device query that cannot run still gives a status: the empty snapshot's.
TEST_F(DeviceCommandsTest, FailedDeviceQueryGivesTheEmptySnapshot) {
    // Makes devices() throw on the blocking pool; the command catches this and goes on with a
    // default snapshot.
    backend_->throws = true;
    auto [ok, text] = call("get_device_status");
    ASSERT_TRUE(ok) << text;
    // What the rules make of that snapshot: no input name gives "missing", an unset headphones
    // flag gives "ok" without detail, and a driver that is not installed gives an error.
    EXPECT_EQ(text, R"({"microphone":{"state":"error","name":null,"detail":"microphone.missing"},)"
                    R"("output":{"state":"ok","name":null,"detail":null},)"
                    R"("meetingAudio":{"state":"unknown","name":null,"detail":"meetingAudio.idle"},)"
                    R"("virtualMic":{"state":"error","name":null,"detail":"virtualMic.notInstalled"}})");
}

// The backend's order is kept: the system default stands second in the input and stays second in
// the reply. An unset headphones flag is written as null, apart from false.
TEST_F(DeviceCommandsTest, OutputDevicesInTheOrderReceived) {
    backend_->outputs = std::vector<audio::OutputDevice>{
        {.uid = "usb-1", .name = "USB Headset", .is_headphones = true, .is_system_default = false},
        {.uid = "hdmi", .name = "Monitor", .is_headphones = std::nullopt, .is_system_default = true},
    };
    auto [ok, text] = call("list_output_devices");
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text, R"([{"uid":"usb-1","name":"USB Headset","isHeadphones":true,"isSystemDefault":false},)"
                    R"({"uid":"hdmi","name":"Monitor","isHeadphones":null,"isSystemDefault":true}])");

    // No devices is a success with an empty array, not an error.
    backend_->outputs = std::vector<audio::OutputDevice>{};
    EXPECT_EQ(call("list_output_devices"), std::make_pair(true, std::string("[]")));
}

// Each audio error becomes its application error with the error's own text; a failed
// blocking task becomes "internal" with the runtime's text.
TEST_F(DeviceCommandsTest, PlatformFailuresAreConverted) {
    struct Case {
        AudioError error;
        const char* reply;
    };
    // Several errors have a code of their own that a client can tell apart; the resampler error
    // has none and falls under "internal".
    const Case cases[] = {
        {AudioError::PermissionDenied{PermissionKind::SystemAudio},
         R"({"code":"audio.permission_denied","message":"permission denied: SystemAudio"})"},
        {AudioError::MeetingAppNotFound{"zoom"},
         R"({"code":"session.no_meeting","message":"meeting app not found or not producing audio: zoom"})"},
        {AudioError::DeviceUnavailable{"gone"},
         R"({"code":"audio.device_unavailable","message":"audio device unavailable: gone"})"},
        {AudioError::DriverNotInstalled{},
         R"({"code":"audio.driver_missing","message":"virtual microphone driver is not installed"})"},
        {AudioError::UnsupportedOs{"10.15"},
         R"({"code":"audio.unsupported_os","message":"unsupported OS version: 10.15"})"},
        {AudioError::Resampler{"ratio"}, R"({"code":"internal","message":"resampler error: ratio"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The same error is put into all three answers, so each command must convert it in the
        // same way.
        backend_->outputs = std::unexpected(c.error);
        backend_->requested = std::unexpected(c.error);
        backend_->apps = std::unexpected(c.error);
        for (const char* name : {"list_output_devices", "list_meeting_apps"}) {
            EXPECT_EQ(call(name), std::make_pair(false, std::string(c.reply))) << name;
        }
        EXPECT_EQ(call("request_permission", {{"kind", "microphone"}}), std::make_pair(false, std::string(c.reply)));
    }

    // The answers still hold the last case's resampler error, so the text "platform gone" in the
    // replies proves that the exception was reported and not the stored error.
    backend_->throws = true;
    for (const char* name : {"list_output_devices", "list_meeting_apps"}) {
        EXPECT_EQ(call(name), std::make_pair(false, std::string(R"({"code":"internal","message":"platform gone"})")))
            << name;
    }
    EXPECT_EQ(call("request_permission", {{"kind", "systemAudio"}}),
              std::make_pair(false, std::string(R"({"code":"internal","message":"platform gone"})")));
}

// The request asks the platform for that kind and replies its answer as a word; the
// engine's alerts are not touched.
TEST_F(DeviceCommandsTest, RequestPermissionRepliesTheStatusWord) {
    struct Case {
        const char* kind;
        PermissionKind asked;
        PermissionStatus answer;
        const char* reply;
    };
    const Case cases[] = {
        {"microphone", PermissionKind::Microphone, PermissionStatus::Granted, R"("granted")"},
        {"systemAudio", PermissionKind::SystemAudio, PermissionStatus::Denied, R"("denied")"},
        {"systemAudio", PermissionKind::SystemAudio, PermissionStatus::NotDetermined, R"("notDetermined")"},
        {"microphone", PermissionKind::Microphone, PermissionStatus::Unknown, R"("unknown")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Clears the kinds of earlier cases, so the check below also proves that the platform was
        // asked exactly once.
        backend_->asked.clear();
        backend_->requested = c.answer;
        // A denied permission is still a successful reply: the command fails only when the
        // platform could not answer.
        EXPECT_EQ(call("request_permission", {{"kind", c.kind}}), std::make_pair(true, std::string(c.reply)));
        EXPECT_EQ(backend_->asked, std::vector<PermissionKind>{c.asked});
    }
    EXPECT_TRUE(engine_->active_alerts().empty());

    // An unknown word never reaches the platform.
    backend_->asked.clear();
    // Argument errors are replied as a bare JSON string, unlike the objects with code and message
    // that the platform failures give.
    EXPECT_EQ(call("request_permission", {{"kind", "camera"}}),
              std::make_pair(false, std::string(R"("invalid args `kind` for command `request_permission`: )"
                                                R"(unknown variant `camera`, expected `microphone` or `systemAudio`")")));
    // Arguments are read before the platform call, so a bad word cannot bring up a permission
    // request.
    EXPECT_TRUE(backend_->asked.empty());
}

}  // namespace
}  // namespace qx::desktop
