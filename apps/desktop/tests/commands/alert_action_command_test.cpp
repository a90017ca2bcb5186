// run_alert_action through the dispatcher against the real engine: every action word,
// the alert it clears (or keeps), and the requests it refuses.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "qx/desktop/commands/alert_action_command.hpp"
#include "qx/testing/log_capture.hpp"
#include "session_commands_fixture.hpp"

namespace qx::desktop::test {
namespace {

using Json = nlohmann::json;
using engine::AlertKind;
using engine::SessionStatus;
using engine::UiCommand;
using engine::UiEvent;

class AlertActionTest : public SessionCommandsTest {
protected:
    std::string raise(AlertKind kind) {
        return engine->with_alerts([&](engine::ActiveAlerts& alerts) {
            return engine->raise_alert(alerts, std::move(kind), engine::AlertSeverity::Warning);
        });
    }

    TextReply act(const std::string& id, const char* action) {
        return call("run_alert_action", {{"request", {{"alertId", id}, {"action", action}}}});
    }

    // Sends `action` on `id` from `window`; the reply comes when it comes.
    std::future<TextReply> invoke_later(const std::string& id, const char* action, const char* window) {
        auto promise = std::make_shared<std::promise<TextReply>>();
        auto future = promise->get_future();
        EXPECT_TRUE(dispatcher.invoke("run_alert_action", {{"request", {{"alertId", id}, {"action", action}}}}, window,
                                      [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); }));
        return future;
    }

    TextReply act_from(const std::string& id, const char* action, const char* window) {
        auto reply = invoke_later(id, action, window);
        if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << action << " did not reply";
            return {};
        }
        return reply.get();
    }

    bool active(const std::string& id) const {
        for (const auto& a : engine->active_alerts()) {
            if (a.id == id) return true;
        }
        return false;
    }

    std::vector<UiCommand> ui() const {
        std::vector<UiCommand> out;
        for (const auto& e : sink->of<UiEvent::Ui>()) out.push_back(e.command);
        return out;
    }
};

const std::string kSettings = "x-apple.systempreferences:com.apple.preference.security?";

TEST_F(AlertActionTest, DismissClearsTheAlertOnceAndAnUnknownIdSendsNothing) {
    const std::string id = raise(AlertKind::ScreenShareStarted{});
    sink->clear();
    EXPECT_EQ(act(id, "dismiss").json, kNull);
    ASSERT_EQ(sink->of<UiEvent::AlertCleared>().size(), 1U);
    EXPECT_EQ(sink->of<UiEvent::AlertCleared>()[0].id, id);
    EXPECT_FALSE(active(id));

    sink->clear();
    EXPECT_EQ(act(id, "dismiss").json, kNull);
    EXPECT_EQ(sink->size(), 0U);
}

// The same alert's button pressed again, in another window or the same one, once its
// action has run and cleared the alert, or once the alert was cleared by its condition:
// answered without acting. An id never handed out still runs its action.
TEST_F(AlertActionTest, AnAlertClearedSinceIsAnsweredWithoutActing) {
    using Show = UiCommand::ShowMainWindow;
    const std::string guide = raise(AlertKind::DriverNotInstalled{});
    EXPECT_EQ(act(guide, "showSetupGuide").json, kNull);
    EXPECT_EQ(ui(), (std::vector<UiCommand>{Show{"/onboarding?step=connect"}}));

    const std::string stopped = raise(AlertKind::SessionStopped{"account.signed_out"});
    engine->with_alerts([&](engine::ActiveAlerts& alerts) { engine->clear_alert(alerts, stopped); });
    sink->clear();
    for (const std::string& id : {guide, stopped}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call("run_alert_action", {{"request", {{"alertId", id}, {"action", "signIn"}}}}).json, kNull);
        EXPECT_EQ(act_from(id, "showSetupGuide", "overlay").json, kNull);
    }
    EXPECT_EQ(sink->size(), 0U);

    EXPECT_EQ(act("alert-999", "signIn").json, kNull);
    EXPECT_EQ(ui(), (std::vector<UiCommand>{Show{"/"}}));
}

// The same alert's button pressed in two windows while the first press's action still
// runs (its settings save waits for the database): one press acts and the other is
// answered at once, without acting; the alert is cleared once.
TEST_F(AlertActionTest, TwoPressesAtOnceRunTheActionOnce) {
    Settings start = Settings::defaults();
    start.voice_clone_enabled = true;
    ASSERT_TRUE(engine->update_settings(start));
    const std::string id = raise(AlertKind::ScreenShareStarted{});
    sink->clear();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto main = invoke_later(id, "useStandardVoice", "main");
    auto overlay = invoke_later(id, "useStandardVoice", "overlay");
    qx::testing::LogCapture logs;
    // One of them is answered while the database still holds the other's save (well
    // within the store's wait for a busy database, after which a save fails).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto ready = [](std::future<TextReply>& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    while (!ready(main) && !ready(overlay) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool one_answered = ready(main) != ready(overlay);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_TRUE(one_answered);
    EXPECT_EQ(main.get().json, kNull);
    EXPECT_EQ(overlay.get().json, kNull);

    EXPECT_TRUE(logs.find("failed to update settings").empty());
    EXPECT_FALSE(engine->settings().voice_clone_enabled);
    EXPECT_EQ(sink->of<UiEvent::SettingsChanged>().size(), 1U);
    ASSERT_EQ(sink->of<UiEvent::AlertCleared>().size(), 1U);
    EXPECT_FALSE(active(id));
}

// An action that fails leaves its alert active. A window whose press on it was answered
// without acting meanwhile took it off its list: the alert is then announced again, so
// every window shows it; with no such press nothing more is sent.
TEST_F(AlertActionTest, AFailedActionAnnouncesItsAlertAgainToAWindowThatWasAnsweredMeanwhile) {
    backend->no_apps = true;
    for (const bool second_press : {false, true}) {
        SCOPED_TRACE(second_press ? "a second press meanwhile" : "one press");
        const std::string id = raise(AlertKind::ProviderFailed{});
        sink->clear();
        backend->hold_meeting_apps();
        auto restart = invoke_later(id, "restartTranslation", "main");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (backend->waiting_for_apps == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (backend->waiting_for_apps != 1) {
            backend->release_meeting_apps();
            FAIL() << "the restart did not wait at the listing of the meeting applications";
        }
        if (second_press) {
            EXPECT_EQ(act_from(id, "dismiss", "overlay").json, kNull);
        }
        EXPECT_TRUE(active(id));
        backend->release_meeting_apps();
        const TextReply failed = restart.get();
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.json, error_json("session.no_meeting", "no meeting app detected"));

        EXPECT_TRUE(active(id));
        EXPECT_TRUE(sink->of<UiEvent::AlertCleared>().empty());
        const auto raised = sink->of<UiEvent::AlertRaised>();
        ASSERT_EQ(raised.size(), second_press ? 1U : 0U);
        if (second_press) {
            EXPECT_EQ(raised[0].alert.id, id);
        }
        // The alert takes actions again.
        sink->clear();
        EXPECT_EQ(act(id, "dismiss").json, kNull);
        EXPECT_FALSE(active(id));
        EXPECT_EQ(sink->of<UiEvent::AlertCleared>().size(), 1U);
    }
}

// The actions that only ask the shell for a window: what each sends, for an active
// alert of some kind or for an id that names none.
TEST_F(AlertActionTest, WindowActionsSendTheirWindowOperationAndClearTheAlert) {
    struct Case {
        const char* action;
        std::optional<AlertKind> kind;  // none: the id names no alert
        std::vector<UiCommand> sent;
    };
    using Show = UiCommand::ShowMainWindow;
    const Case cases[] = {
        {"keepOverlayVisible", AlertKind::ScreenShareStarted{}, {}},
        {"moveOverlayToOtherDisplay", AlertKind::ScreenShareStarted{}, {UiCommand::MoveOverlayToOtherDisplay{}}},
        {"openSystemSettings", AlertKind::PermissionMissing{audio::PermissionKind::Microphone},
         {UiCommand::OpenUrl{kSettings + "Privacy_Microphone"}}},
        {"openSystemSettings", AlertKind::PermissionMissing{audio::PermissionKind::SystemAudio},
         {UiCommand::OpenUrl{kSettings + "Privacy_ScreenCapture"}}},
        {"openSystemSettings", AlertKind::VirtualMicNotSelected{"Zoom"},
         {UiCommand::OpenUrl{kSettings + "Privacy_ScreenCapture"}}},
        {"openSystemSettings", std::nullopt, {UiCommand::OpenUrl{kSettings + "Privacy_ScreenCapture"}}},
        {"showSetupGuide", AlertKind::DriverNotInstalled{}, {Show{"/onboarding?step=connect"}}},
        {"openProviderSettings", AlertKind::ProviderNotConfigured{}, {Show{"/settings/account"}}},
        {"signIn", AlertKind::SessionStopped{"auth.expired"}, {Show{"/"}}},
        {"openUpdateSettings", std::nullopt, {Show{"/settings/update"}}},
        {"openAccount", AlertKind::SessionStopped{"translation.unavailable", "outOfMinutes"}, {Show{"/settings/account"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const std::string id = c.kind ? raise(*c.kind) : "alert-999";
        sink->clear();
        EXPECT_EQ(act(id, c.action).json, kNull);
        EXPECT_EQ(ui(), c.sent);
        EXPECT_FALSE(active(id));
        EXPECT_EQ(sink->of<UiEvent::AlertCleared>().size(), c.kind ? 1U : 0U);
        EXPECT_TRUE(sink->of<UiEvent::SettingsChanged>().empty());
    }
}

// The channel actions change only their own switch and publish the state.
TEST_F(AlertActionTest, ChannelActionsChangeOnlyTheirSwitch) {
    ChannelState start;
    start.subtitles = false;
    start.listen = false;
    start.speak_mode = SpeakMode::PushToTalk;
    start.mic_muted = true;
    struct Case {
        const char* action;
        ChannelState expected;
        std::vector<UiCommand> sent;
    };
    ChannelState off = start;
    off.speak_mode = SpeakMode::Off;
    ChannelState listening = start;
    listening.listen = true;
    ChannelState continuous = start;
    continuous.speak_mode = SpeakMode::Continuous;
    const Case cases[] = {
        {"useRealMicrophone", off, {UiCommand::ShowMainWindow{"/onboarding?step=connect"}}},
        {"resumeListen", listening, {}},
        {"keepContinuousSpeak", continuous, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        engine->with_state([&](engine::SessionState& s) { s.channels = start; });
        const std::string id = raise(AlertKind::VirtualMicNotFed{"Zoom"});
        sink->clear();
        EXPECT_EQ(act(id, c.action).json, kNull);
        EXPECT_EQ(engine->state().channels, c.expected);
        ASSERT_FALSE(sink->of<UiEvent::State>().empty());
        EXPECT_EQ(ui(), c.sent);
        EXPECT_FALSE(active(id));
    }
}

TEST_F(AlertActionTest, SettingsActionsSaveAndAnnounceTheChange) {
    // Live with the main window away: policy "auto" shows the overlay.
    engine->with_state([](engine::SessionState& s) { s.status = SessionStatus::Live; });
    engine->with_overlay_flags([](engine::OverlayFlags& f) { f.main_window_on_screen = false; });
    engine->refresh_overlay();
    ASSERT_TRUE(engine->state().overlay_visible);

    const std::string share = raise(AlertKind::ScreenShareStarted{});
    sink->clear();
    EXPECT_EQ(act(share, "hideOverlayWhileSharing").json, kNull);
    EXPECT_FALSE(engine->state().overlay_visible);
    EXPECT_EQ(ui(), (std::vector<UiCommand>{UiCommand::SetOverlayVisible{false}}));
    EXPECT_EQ(store->load_settings()->overlay.hide_while_screen_sharing, true);
    ASSERT_EQ(sink->of<UiEvent::SettingsChanged>().size(), 1U);
    EXPECT_FALSE(active(share));

    sink->clear();
    EXPECT_EQ(act("alert-999", "useStandardVoice").json, kNull);
    EXPECT_FALSE(store->load_settings()->voice_clone_enabled);
    EXPECT_FALSE(engine->settings().voice_clone_enabled);
    EXPECT_EQ(sink->of<UiEvent::SettingsChanged>().size(), 1U);
}

// Settings that cannot be saved are logged; the overlay is hidden all the same and the
// alert goes away.
TEST_F(AlertActionTest, SettingsActionsGoOnWhenTheSettingsCannotBeSaved) {
    engine->with_state([](engine::SessionState& s) { s.status = SessionStatus::Live; });
    engine->set_overlay_visible(true);
    ASSERT_TRUE(engine->state().overlay_visible);
    break_settings_saves();
    qx::testing::LogCapture logs;

    for (const char* action : {"hideOverlayWhileSharing", "useStandardVoice"}) {
        SCOPED_TRACE(action);
        const std::string id = raise(AlertKind::ScreenShareStarted{});
        EXPECT_EQ(act(id, action).json, kNull);
        EXPECT_FALSE(active(id));
    }
    EXPECT_FALSE(engine->state().overlay_visible);
    EXPECT_TRUE(engine->settings().voice_clone_enabled);
    const auto lines = logs.find("failed to update settings");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_NE(lines[0].field("error"), nullptr);
}

TEST_F(AlertActionTest, RestartTranslationStartsFromThePublishedStateOrKeepsTheAlert) {
    // Idle: a new session on the published pair; the alert is then cleared.
    engine->with_state([](engine::SessionState& s) { s.languages = LanguagePair{Language::En, Language::Ja}; });
    const std::string id = raise(AlertKind::ProviderFailed{});
    EXPECT_EQ(act(id, "restartTranslation").json, kNull);
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
    EXPECT_EQ(engine->state().languages, (LanguagePair{Language::En, Language::Ja}));
    EXPECT_FALSE(active(id));

    // Live: stopped and started again for the same application.
    sink->clear();
    EXPECT_EQ(act("alert-999", "restartTranslation").json, kNull);
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
    ASSERT_TRUE(engine->state().meeting);
    EXPECT_EQ(engine->state().meeting->bundle_id, "us.zoom.xos");
    EXPECT_EQ(engine->state().languages, (LanguagePair{Language::En, Language::Ja}));
    const auto states = sink->of<UiEvent::State>();
    EXPECT_TRUE(std::any_of(states.begin(), states.end(),
                            [](const auto& s) { return s.state.status == SessionStatus::Stopping; }));

    // A start that fails is the reply, and the alert stays listed.
    ASSERT_EQ(call("stop_session").json, kNull);
    backend->no_apps = true;
    const std::string kept = raise(AlertKind::ProviderFailed{});
    const TextReply failed = act(kept, "restartTranslation");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json, error_json("session.no_meeting", "no meeting app detected"));
    const TextReply listed = call("get_active_alerts");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(Json::parse(listed.json).size(), 1U);
    EXPECT_EQ(Json::parse(listed.json)[0]["id"], kept);
}

TEST(AlertActionRequestTest, ReadsEveryActionWordAndRefusesOthers) {
    for (std::size_t i = 0; i < engine::alert_action_words().size(); ++i) {
        const std::string word(engine::alert_action_words()[i]);
        SCOPED_TRACE(word);
        auto read = read_alert_action_request(Json{{"alertId", "alert-1"}, {"action", word}});
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, (AlertActionRequest{"alert-1", static_cast<engine::AlertAction>(i)}));
        auto as_map = read_alert_action_request(Json{{"alertId", "a"}, {"action", {{word, nullptr}}}});
        ASSERT_TRUE(as_map) << as_map.error();
        EXPECT_EQ(as_map->action, read->action);
    }
    struct Case {
        Json request;
        std::string error;
    };
    const Case cases[] = {
        {{{"action", "dismiss"}}, "missing field `alertId`"},
        {{{"alertId", "a"}}, "missing field `action`"},
        {{{"alertId", 7}, {"action", "dismiss"}}, "invalid type: integer `7`, expected a string"},
        {{{"alertId", "a"}, {"action", {{"dismiss", 1}}}}, "invalid type: integer `1`, expected unit variant"},
        {{{"alertId", "a"}, {"action", "Dismiss"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        auto read = read_alert_action_request(c.request);
        ASSERT_FALSE(read);
        if (!c.error.empty()) {
            EXPECT_EQ(read.error(), c.error);
        } else {
            EXPECT_TRUE(read.error().starts_with("unknown variant `Dismiss`, expected one of `dismiss`, "))
                << read.error();
        }
    }
}

}  // namespace
}  // namespace qx::desktop::test
