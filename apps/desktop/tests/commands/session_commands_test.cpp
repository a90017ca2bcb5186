// The session commands through the dispatcher against the real engine: start (and its
// update gate), stop, pause, resume, channel switches, push-to-talk, volume and the
// language change with its restart.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/testing/log_capture.hpp"
#include "session_commands_fixture.hpp"

namespace qx::desktop::test {
namespace {

using Json = nlohmann::json;
using engine::SessionStatus;
using engine::UiEvent;

const Json kAbsent(Json::value_t::discarded);

TEST_F(SessionCommandsTest, StartIsRefusedWhileAMandatoryUpdateIsPending) {
    auto gate = std::make_shared<FakeUpdateGate>();
    gate->pending = true;
    dispatcher.states().manage_update_gate(gate);
    sink->clear();

    const TextReply refused = call("start_session", start_request());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json,
              error_json("app.update_required", "a mandatory update must be installed before translating"));
    EXPECT_EQ(engine->state().status, SessionStatus::Idle);
    EXPECT_EQ(sink->size(), 0U) << "a refused start publishes nothing";

    // Once the update is no longer pending the same request starts.
    gate->pending = false;
    const TextReply started = call("start_session", start_request());
    ASSERT_TRUE(started.ok) << started.json;
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
}

// The reply is the new session's snapshot; the application is found when none is
// named (absent or null) and taken by process id when one is.
TEST_F(SessionCommandsTest, StartRepliesTheSnapshotOfTheNamedOrDetectedApplication) {
    struct Case {
        const char* name;
        Json bundle;
        std::string meeting;
    };
    const Case cases[] = {
        {"absent", kAbsent, "us.zoom.xos"},
        {"null", nullptr, "us.zoom.xos"},
        {"pid", "pid:4242", "pid:4242"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TextReply r = call("start_session", start_request(c.bundle));
        ASSERT_TRUE(r.ok) << r.json;
        const auto snapshot = nlohmann::ordered_json::parse(r.json);
        std::vector<std::string> keys;
        for (const auto& [k, v] : snapshot.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"state", "recentSegments", "metrics"}));
        EXPECT_EQ(snapshot["state"]["status"], "live");
        EXPECT_EQ(snapshot["state"]["meeting"]["bundleId"], c.meeting);
        EXPECT_EQ(snapshot["state"]["channels"]["originalVolumePercent"], 30);
        EXPECT_EQ(call("stop_session").json, kNull);
    }
}

TEST_F(SessionCommandsTest, StartFailuresAreTheEnginesErrors) {
    start_live();
    EXPECT_EQ(call("start_session", start_request()).json,
              error_json("session.already_running", "a session is already running"));
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
    ASSERT_EQ(call("stop_session").json, kNull);

    backend->no_apps = true;
    const TextReply r = call("start_session", start_request());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, error_json("session.no_meeting", "no meeting app detected"));

    // An argument error never reaches the engine.
    Json missing = start_request();
    missing["request"].erase("saveTranscript");
    const TextReply bad = call("start_session", missing);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.json, R"("invalid args `request` for command `start_session`: missing field `saveTranscript`")");
}

// Pause, resume and stop in every status: one sequence, each step with its reply and
// the status afterwards.
TEST_F(SessionCommandsTest, PauseResumeAndStopFollowTheSessionStatus) {
    const std::string not_running = error_json("session.not_running", "no session running");
    struct Step {
        const char* command;
        std::string reply;
        SessionStatus after;
    };
    const Step idle_steps[] = {
        {"pause_session", not_running, SessionStatus::Idle},
        {"resume_session", not_running, SessionStatus::Idle},
        {"stop_session", not_running, SessionStatus::Idle},
    };
    const Step live_steps[] = {
        {"resume_session", "null", SessionStatus::Live},  {"pause_session", "null", SessionStatus::Paused},
        {"pause_session", "null", SessionStatus::Paused}, {"resume_session", "null", SessionStatus::Live},
        {"pause_session", "null", SessionStatus::Paused}, {"stop_session", "null", SessionStatus::Idle},
        {"pause_session", not_running, SessionStatus::Idle},
    };
    auto run_steps = [&](std::span<const Step> steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.command);
            EXPECT_EQ(call(s.command).json, s.reply);
            EXPECT_EQ(engine->state().status, s.after);
        }
    };
    run_steps(idle_steps);
    start_live();
    run_steps(live_steps);
}

// set_channel writes only the given switches and always publishes; push-to-talk and
// the volume reach the live session's state.
TEST_F(SessionCommandsTest, ChannelSwitchesPushToTalkAndVolume) {
    start_live();
    const ChannelState before = engine->state().channels;
    struct Case {
        const char* name;
        Json request;
        ChannelState expected;
    };
    ChannelState changed = before;
    changed.listen = false;
    changed.mic_muted = true;
    ChannelState continuous = changed;
    continuous.speak_mode = SpeakMode::Continuous;
    const Case cases[] = {
        {"empty", Json::object(), before},
        {"all null", {{"subtitles", nullptr}, {"listen", nullptr}, {"speakMode", nullptr}, {"micMuted", nullptr}}, before},
        {"two", {{"listen", false}, {"micMuted", true}}, changed},
        {"speak mode", {{"speakMode", "continuous"}}, continuous},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink->clear();
        EXPECT_EQ(call("set_channel", {{"request", c.request}}).json, kNull);
        EXPECT_EQ(engine->state().channels, c.expected);
        const auto states = sink->of<UiEvent::State>();
        ASSERT_FALSE(states.empty()) << "the state is published even when nothing changed";
        EXPECT_EQ(states.back().state.channels, c.expected);
    }

    EXPECT_EQ(call("set_push_to_talk", {{"pressed", true}}).json, kNull);
    EXPECT_TRUE(engine->state().channels.push_to_talk_pressed);
    EXPECT_EQ(call("set_original_volume", {{"percent", 250}}).json, kNull);
    EXPECT_EQ(engine->state().channels.original_volume_percent, 100);
    EXPECT_EQ(call("set_original_volume", {{"percent", 256}}).json,
              R"("invalid args `percent` for command `set_original_volume`: invalid value: integer `256`, expected u8")");
}

Json pair(const char* mine, const char* theirs) { return {{"request", {{"mine", mine}, {"theirs", theirs}}}}; }

// The pages keep their own copies of the settings and save them back whole: the new pair
// is announced, so that no page shows or writes back the old one.
TEST_F(SessionCommandsTest, LanguagesWhileIdleArePublishedSavedAndAnnouncedWithoutStarting) {
    sink->clear();
    EXPECT_EQ(call("set_languages", pair("ja", "ko")).json, kNull);
    const LanguagePair expected{Language::Ja, Language::Ko};
    EXPECT_EQ(engine->state().languages, expected);
    EXPECT_EQ(engine->state().status, SessionStatus::Idle);
    EXPECT_EQ(engine->settings().languages, expected);
    ASSERT_EQ(store->load_settings()->languages, expected);
    ASSERT_EQ(sink->of<UiEvent::State>().size(), 1U);
    EXPECT_EQ(sink->of<UiEvent::State>()[0].state.languages, expected);
    const auto announced = sink->of<UiEvent::SettingsChanged>();
    ASSERT_EQ(announced.size(), 1U);
    EXPECT_EQ(announced[0].settings, engine->settings());
}

// A paused session comes back live on the new pair, for the same application (as it
// was resolved) and with its channels as they were.
TEST_F(SessionCommandsTest, LanguagesRestartAPausedSessionLiveOnTheNewPair) {
    ASSERT_TRUE(call("start_session", start_request("pid:4242")).ok);
    ASSERT_EQ(call("set_channel", {{"request", {{"listen", false}}}}).json, kNull);
    ASSERT_EQ(call("pause_session").json, kNull);
    const ChannelState channels = engine->state().channels;
    sink->clear();

    EXPECT_EQ(call("set_languages", pair("en", "zh")).json, kNull);
    const auto state = engine->state();
    EXPECT_EQ(state.status, SessionStatus::Live);
    EXPECT_EQ(state.languages, (LanguagePair{Language::En, Language::Zh}));
    ASSERT_TRUE(state.meeting);
    EXPECT_EQ(state.meeting->bundle_id, "pid:4242");
    EXPECT_EQ(state.channels, channels);
    EXPECT_EQ(store->load_settings()->languages, (LanguagePair{Language::En, Language::Zh}));
    const auto announced = sink->of<UiEvent::SettingsChanged>();
    ASSERT_EQ(announced.size(), 1U);
    EXPECT_EQ(announced[0].settings.languages, (LanguagePair{Language::En, Language::Zh}));

    // (The paused session's own ticks may still publish before the stop.)
    std::vector<SessionStatus> trail;
    for (const auto& s : sink->of<UiEvent::State>()) {
        if (trail.empty() && s.state.status == SessionStatus::Paused) continue;
        if (trail.empty() || trail.back() != s.state.status) trail.push_back(s.state.status);
    }
    EXPECT_EQ(trail, (std::vector<SessionStatus>{SessionStatus::Stopping, SessionStatus::Idle, SessionStatus::Starting,
                                                 SessionStatus::Live}));
}

TEST_F(SessionCommandsTest, LanguagesWhenTheNewStartFailsLeaveTheSessionStoppedAndThePairSaved) {
    start_live();
    backend->fail_capture = true;
    const TextReply r = call("set_languages", pair("en", "zh"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Json::parse(r.json)["code"], "audio.device_unavailable") << r.json;
    EXPECT_EQ(engine->state().status, SessionStatus::Idle);
    EXPECT_EQ(store->load_settings()->languages, (LanguagePair{Language::En, Language::Zh}));
}

// A pair that cannot be saved would silently return to the old one at the next launch:
// it is logged and reported, while the session still changes over.
TEST_F(SessionCommandsTest, LanguagesThatCannotBeSavedAreLoggedAndReported) {
    start_live();
    break_settings_saves();
    qx::testing::LogCapture logs;

    const TextReply live = call("set_languages", pair("en", "zh"));
    EXPECT_FALSE(live.ok);
    EXPECT_EQ(Json::parse(live.json)["code"], "store.io") << live.json;
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
    EXPECT_EQ(engine->state().languages, (LanguagePair{Language::En, Language::Zh}));

    ASSERT_EQ(call("stop_session").json, kNull);
    const TextReply idle = call("set_languages", pair("ja", "en"));
    EXPECT_EQ(idle.json, live.json);
    EXPECT_EQ(engine->state().languages, (LanguagePair{Language::Ja, Language::En}));

    const auto lines = logs.find("failed to update settings");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_NE(lines[0].field("error"), nullptr);
    // The engine's settings stay as saved, and nothing announces a change.
    EXPECT_EQ(store->load_settings()->languages, Settings::defaults().languages);
    EXPECT_EQ(engine->settings().languages, Settings::defaults().languages);
    EXPECT_TRUE(sink->of<UiEvent::SettingsChanged>().empty());
}

}  // namespace
}  // namespace qx::desktop::test
