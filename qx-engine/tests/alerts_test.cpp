/*
 * Exercises the engine's alerts from raising to clearing, and the JSON they turn into. Most of the
 * raising and clearing goes through a fixture that enters the engine by with_alerts, then reads
 * the results from two sides: the events recorded by the sink and the list of active alerts. The
 * cases rest on two identities: a key, derived from the kind, decides whether a raise replaces an
 * active alert, and an id, taken from a running count, names it to the outside. The last tests
 * compare exact JSON text and need no engine.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "qx/engine/active_alerts.hpp"
#include "qx/engine/alert.hpp"

namespace qx::engine {
namespace {

using test::EngineFixture;
using K = AlertKind;

// With no arguments nlohmann's dump writes compact text without spaces, the form the expected
// strings below are written in.
std::string dump(const nlohmann::ordered_json& j) { return j.dump(); }

class AlertsTest : public ::testing::Test {
protected:
    // Returns the id that the raise ended up with, which is an existing one when the key is
    // already active. The kind is moved from inside the lambda, which is sound because with_alerts
    // has run it by the time the result is returned.
    std::string raise(AlertKind kind, AlertSeverity severity = AlertSeverity::Warning) {
        return f.engine->with_alerts(
            [&](ActiveAlerts& a) { return f.engine->raise_alert(a, std::move(kind), severity); });
    }
    void clear(const std::string& id) {
        f.engine->with_alerts([&](ActiveAlerts& a) { f.engine->clear_alert(a, id); });
    }

    EngineFixture f;
};

TEST_F(AlertsTest, IdsCountFromOneAndEachRaiseEmits) {
    // These two kinds have different keys, so the second raise takes a new id instead of replacing
    // the first.
    EXPECT_EQ(raise(K::DriverNotInstalled{}), "alert-1");
    EXPECT_EQ(raise(K::ProviderNotConfigured{}, AlertSeverity::Error), "alert-2");

    const auto raised = f.sink->of<UiEvent::AlertRaised>();
    ASSERT_EQ(raised.size(), 2U);
    EXPECT_EQ(raised[0].alert.id, "alert-1");
    EXPECT_TRUE(raised[0].alert.kind.is<K::DriverNotInstalled>());
    EXPECT_EQ(raised[1].alert.severity, AlertSeverity::Error);
    // Nothing has advanced the fixture's clock, so even the second alert carries its starting
    // time.
    EXPECT_EQ(raised[1].alert.raised_at_unix_ms, 1'700'000'000'000U);

    const auto active = f.engine->active_alerts();
    ASSERT_EQ(active.size(), 2U);
    EXPECT_EQ(active[0].id, "alert-1");
}

// The active alerts are listed in the byte order of their ids, whatever their keys: a
// tenth alert comes before the second.
TEST_F(AlertsTest, ListedInTheByteOrderOfTheirIds) {
    EXPECT_EQ(raise(K::ProviderNotConfigured{}), "alert-1");
    EXPECT_EQ(raise(K::SpeakingTooFast{Channel::Me, 1}), "alert-2");
    // Seven rounds use up alert-3 to alert-9. The clear in each round matters: were the alert left
    // active, the next raise would find its key and keep alert-3, and the count would not reach
    // 10.
    for (int i = 3; i <= 9; ++i) clear(raise(K::EchoDetected{}));
    EXPECT_EQ(raise(K::DriverNotInstalled{}), "alert-10");
    EXPECT_EQ(raise(K::AudioDeviceFailed{"audio.device_unavailable"}), "alert-11");

    std::vector<std::string> listed;
    for (const Alert& a : f.engine->active_alerts()) listed.push_back(a.id);
    // Four alerts remain. In key order they would read 11, 10, 1, 2 and in the order raised 1, 2,
    // 10, 11, so this list can come from neither. Byte order puts alert-1 before alert-10, being
    // its prefix, and alert-11 before alert-2, since the character 1 sorts before 2.
    EXPECT_EQ(listed, (std::vector<std::string>{"alert-1", "alert-10", "alert-11", "alert-2"}));
}

TEST_F(AlertsTest, SameKeyReplacesAndKeepsTheId) {
    // The key holds the stream but not the lag, so the raise with 4200 below meets the one with
    // 3000 under speakingTooFast:me.
    const auto first = raise(K::SpeakingTooFast{Channel::Me, 3000});
    f.clock.advance(std::chrono::milliseconds(1500));
    const auto second = raise(K::SpeakingTooFast{Channel::Me, 4200}, AlertSeverity::Error);
    EXPECT_EQ(first, second);

    const auto raised = f.sink->of<UiEvent::AlertRaised>();
    ASSERT_EQ(raised.size(), 2U);
    EXPECT_EQ(raised[1].alert.id, raised[0].alert.id);
    // A replacement takes the time of the newer raise: the clock moved 1500 ms between the two,
    // and the stamp moves by the same amount although the id stays.
    EXPECT_EQ(raised[1].alert.raised_at_unix_ms, raised[0].alert.raised_at_unix_ms + 1500);
    EXPECT_EQ(std::get<K::SpeakingTooFast>(raised[1].alert.kind.value).lag_ms, 4200U);

    const auto active = f.engine->active_alerts();
    ASSERT_EQ(active.size(), 1U);
    EXPECT_EQ(active[0], raised[1].alert);  // the newer fields, severity and time
}

// Raising an alert that is already active with the same content is not filtered out: the sink gets
// two events while the list keeps one entry.
TEST_F(AlertsTest, AnEqualRaiseStillEmits) {
    raise(K::DriverNotInstalled{});
    raise(K::DriverNotInstalled{});
    EXPECT_EQ(f.sink->of<UiEvent::AlertRaised>().size(), 2U);
    EXPECT_EQ(f.engine->active_alerts().size(), 1U);
}

TEST_F(AlertsTest, KeyedKindsAreSeparateAlertsPerStreamOrPermission) {
    // Elements of a braced list are evaluated from left to right, so the six raises run in the
    // order written and the ids can be compared with 1 to 6.
    const std::string ids[] = {
        raise(K::SpeakingTooFast{Channel::Them, 1}),
        raise(K::SpeakingTooFast{Channel::Me, 1}),
        raise(K::ProviderFailed{ProviderKind::OpenAi, Channel::Them, "provider.network"}),
        raise(K::ProviderFailed{ProviderKind::OpenAi, Channel::Me, "provider.network"}),
        raise(K::PermissionMissing{audio::PermissionKind::Microphone}),
        raise(K::PermissionMissing{audio::PermissionKind::SystemAudio}),
    };
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ids[i], "alert-" + std::to_string(i + 1));
    // Three kinds with two variants each stay apart because the key ends in the stream or the
    // permission, as in speakingTooFast:them and speakingTooFast:me.
    EXPECT_EQ(f.engine->active_alerts().size(), 6U);
}

// The app name is content and not part of the key, so a second app does not add an alert beside
// the first; it takes over the entry and its id.
TEST_F(AlertsTest, NewerAppNameReplacesUnderTheSameKey) {
    const auto a = raise(K::VirtualMicNotFed{"Zoom"});
    const auto b = raise(K::VirtualMicNotFed{"Teams"});
    EXPECT_EQ(a, b);
    const auto active = f.engine->active_alerts();
    ASSERT_EQ(active.size(), 1U);
    EXPECT_EQ(std::get<K::VirtualMicNotFed>(active[0].kind.value).app_name, "Teams");
}

TEST_F(AlertsTest, ClearEmitsOnceAndARaiseAfterwardsGetsANewId) {
    const auto id = raise(K::MeetingCaptureFailed{"Zoom"});
    clear(id);
    clear(id);           // no longer active: nothing emitted
    clear("alert-999");  // never active: nothing emitted
    const auto cleared = f.sink->of<UiEvent::AlertCleared>();
    ASSERT_EQ(cleared.size(), 1U);
    EXPECT_EQ(cleared[0].id, id);
    EXPECT_TRUE(f.engine->active_alerts().empty());

    // Clearing removed the key, so an equal kind counts as new. The two clears that found nothing
    // did not disturb the count, which goes on from 1 to 2.
    EXPECT_EQ(raise(K::MeetingCaptureFailed{"Zoom"}), "alert-2");
}

// The alerts are raised in an order that differs from that of their keys. Sorted by key,
// audioDeviceFailed comes first, then sessionStopped, then speakingTooFast:me, which gives the ids
// 2, 1, 3.
TEST_F(AlertsTest, ClearAllWalksKeyOrder) {
    raise(K::SessionStopped{"x"});               // alert-1, key sessionStopped
    raise(K::AudioDeviceFailed{"x"});            // alert-2, key audioDeviceFailed
    raise(K::SpeakingTooFast{Channel::Me, 1});   // alert-3, key speakingTooFast:me
    f.sink->clear();
    // The free function takes the sink as an argument, so its events land in the same recorder as
    // those of the engine's own calls.
    f.engine->with_alerts([&](ActiveAlerts& a) { clear_all_alerts(a, f.engine->sink()); });
    const auto cleared = f.sink->of<UiEvent::AlertCleared>();
    ASSERT_EQ(cleared.size(), 3U);
    EXPECT_EQ(cleared[0].id, "alert-2");
    EXPECT_EQ(cleared[1].id, "alert-1");
    EXPECT_EQ(cleared[2].id, "alert-3");
    // Ids are not reused after everything was cleared.
    EXPECT_EQ(raise(K::SessionStopped{"x"}), "alert-4");
}

TEST_F(AlertsTest, ClearByConditionCollectsIdsFirst) {
    raise(K::SpeakingTooFast{Channel::Them, 1});
    const auto me = raise(K::SpeakingTooFast{Channel::Me, 1});
    f.engine->with_alerts([&](ActiveAlerts& a) {
        // The ids are copied out before the loop below clears anything, since clear_alert removes
        // entries from the very collection that is being searched.
        const auto ids = a.ids_where([](const Alert& alert) {
            // get_if yields null for an alert of another kind, so the stream is read after that
            // check.
            const auto* k = std::get_if<K::SpeakingTooFast>(&alert.kind.value);
            return k != nullptr && k->stream == Channel::Me;
        });
        for (const auto& id : ids) f.engine->clear_alert(a, id);
    });
    const auto cleared = f.sink->of<UiEvent::AlertCleared>();
    ASSERT_EQ(cleared.size(), 1U);
    // The alert for the other stream has the same kind but fails the condition, and no event is
    // emitted for it.
    EXPECT_EQ(cleared[0].id, me);
}

TEST(AlertStampTest, ClockBefore1970StampsZero) {
    qx::testing::RecordingEventSink sink;
    ActiveAlerts alerts;
    // This overload takes the time as a signed number of milliseconds, which lets the test pass a
    // moment before the epoch without a clock. Converted directly to unsigned, -5 would become a
    // number near the type's maximum; the stamp is 0 instead.
    raise_alert(alerts, K::EchoDetected{}, AlertSeverity::Info, sink, -5);
    // The entries are looked up by key, not by id.
    EXPECT_EQ(alerts.entries.at("echoDetected").raised_at_unix_ms, 0U);
}

// Pins the key, JSON and actions for a table of kinds. Several kinds appear more than once because
// their actions depend on their content and not just on the kind.
TEST(AlertKindTest, KeysActionsAndJson) {
    struct Row {
        AlertKind kind;
        // Equals the kind word of the JSON, with a stream or permission added after a colon for
        // the kinds that can be active once per stream or permission.
        const char* key;
        // Leaves out what the interface is not given: the fourth value of ProviderFailed changes
        // the actions, but the JSON has no field for it. A missing reason of SessionStopped is
        // written as null, not dropped.
        const char* json;
        // The order counts as well as the content; in these rows the primary action comes first
        // and the others follow it.
        const char* actions;
    };
    // For SessionStopped the code account.signed_out leads to signIn, while the same code in other
    // letter case falls back to restartTranslation, so codes are compared exactly. Under
    // translation.unavailable the reason decides: outOfMinutes leads to openAccount and
    // endedByServer to restartTranslation. For ProviderFailed, provider.unsupported offers dismiss
    // first, and provider.network a restart.
    const Row rows[] = {
        {K::ScreenShareStarted{}, "screenShareStarted", R"({"kind":"screenShareStarted"})",
         R"([{"id":"hideOverlayWhileSharing","primary":true},{"id":"moveOverlayToOtherDisplay","primary":false},)"
         R"({"id":"keepOverlayVisible","primary":false}])"},
        {K::VirtualMicNotFed{"Zoom"}, "virtualMicNotFed", R"({"kind":"virtualMicNotFed","appName":"Zoom"})",
         R"([{"id":"restartTranslation","primary":true},{"id":"useRealMicrophone","primary":false}])"},
        {K::VirtualMicNotSelected{""}, "virtualMicNotSelected", R"({"kind":"virtualMicNotSelected","appName":""})",
         R"([{"id":"showSetupGuide","primary":true},{"id":"dismiss","primary":false}])"},
        {K::VirtualMicFeedSelected{"Meet"}, "virtualMicFeedSelected",
         R"({"kind":"virtualMicFeedSelected","appName":"Meet"})", R"([{"id":"dismiss","primary":true}])"},
        {K::DriverNotInstalled{}, "driverNotInstalled", R"({"kind":"driverNotInstalled"})",
         R"([{"id":"showSetupGuide","primary":true},{"id":"dismiss","primary":false}])"},
        {K::PermissionMissing{audio::PermissionKind::SystemAudio}, "permissionMissing:systemAudio",
         R"({"kind":"permissionMissing","permission":"systemAudio"})",
         R"([{"id":"openSystemSettings","primary":true},{"id":"showSetupGuide","primary":false}])"},
        {K::SpeakingTooFast{Channel::Them, 2500}, "speakingTooFast:them",
         R"({"kind":"speakingTooFast","stream":"them","lagMs":2500})", R"([{"id":"dismiss","primary":true}])"},
        {K::EchoDetected{}, "echoDetected", R"({"kind":"echoDetected"})",
         R"([{"id":"dismiss","primary":true},{"id":"keepContinuousSpeak","primary":false}])"},
        {K::ProviderFailed{ProviderKind::Gemini, Channel::Me, "provider.unsupported"}, "providerFailed:me",
         R"({"kind":"providerFailed","provider":"gemini","stream":"me","code":"provider.unsupported"})",
         R"([{"id":"dismiss","primary":true},{"id":"openProviderSettings","primary":false}])"},
        {K::ProviderFailed{ProviderKind::Qwen, Channel::Them, "provider.network"}, "providerFailed:them",
         R"({"kind":"providerFailed","provider":"qwen","stream":"them","code":"provider.network"})",
         R"([{"id":"restartTranslation","primary":true},{"id":"openProviderSettings","primary":false}])"},
        {K::ProviderFailed{ProviderKind::Qwen, Channel::Them, "provider.auth_failed", true}, "providerFailed:them",
         R"({"kind":"providerFailed","provider":"qwen","stream":"them","code":"provider.auth_failed"})",
         R"([{"id":"restartTranslation","primary":true},{"id":"dismiss","primary":false}])"},
        {K::ProviderNotConfigured{}, "providerNotConfigured", R"({"kind":"providerNotConfigured"})",
         R"([{"id":"openProviderSettings","primary":true},{"id":"dismiss","primary":false}])"},
        {K::AudioDeviceFailed{"audio.device_unavailable"}, "audioDeviceFailed",
         R"({"kind":"audioDeviceFailed","code":"audio.device_unavailable"})",
         R"([{"id":"restartTranslation","primary":true},{"id":"dismiss","primary":false}])"},
        {K::SessionStopped{"account.signed_out"}, "sessionStopped",
         R"({"kind":"sessionStopped","code":"account.signed_out","reason":null})",
         R"([{"id":"signIn","primary":true},{"id":"dismiss","primary":false}])"},
        {K::SessionStopped{"app.update_required"}, "sessionStopped",
         R"({"kind":"sessionStopped","code":"app.update_required","reason":null})",
         R"([{"id":"openUpdateSettings","primary":true},{"id":"dismiss","primary":false}])"},
        {K::SessionStopped{"Account.Signed_Out"}, "sessionStopped",
         R"({"kind":"sessionStopped","code":"Account.Signed_Out","reason":null})",
         R"([{"id":"restartTranslation","primary":true},{"id":"dismiss","primary":false}])"},
        {K::SessionStopped{"translation.unavailable", "outOfMinutes"}, "sessionStopped",
         R"({"kind":"sessionStopped","code":"translation.unavailable","reason":"outOfMinutes"})",
         R"([{"id":"openAccount","primary":true},{"id":"dismiss","primary":false}])"},
        {K::SessionStopped{"translation.unavailable", "endedByServer"}, "sessionStopped",
         R"({"kind":"sessionStopped","code":"translation.unavailable","reason":"endedByServer"})",
         R"([{"id":"restartTranslation","primary":true},{"id":"dismiss","primary":false}])"},
        {K::MeetingCaptureFailed{"Zoom"}, "meetingCaptureFailed", R"({"kind":"meetingCaptureFailed","appName":"Zoom"})",
         R"([{"id":"restartTranslation","primary":true},{"id":"dismiss","primary":false}])"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.kind.key(), row.key);
        // ordered_json keeps fields in the order they were inserted, so comparing text also fixes
        // the field order, which comparing parsed values would not.
        EXPECT_EQ(dump(nlohmann::ordered_json(row.kind)), row.json) << row.key;
        EXPECT_EQ(dump(nlohmann::ordered_json(row.kind.actions())), row.actions) << row.key;
    }
}

TEST(AlertJsonTest, WholeAlertKeysInOrder) {
    const AlertKind kind = K::SpeakingTooFast{Channel::Me, 3100};
    // The actions are stored in the alert and passed in here; taking them from the same kind makes
    // the expected JSON agree with the table above.
    const Alert alert{"alert-7", kind, AlertSeverity::Warning, kind.actions(), 1'700'000'000'123};
    // The word kind appears at two levels: the outer field holds an object, and that object's own
    // kind field holds the word.
    EXPECT_EQ(dump(nlohmann::ordered_json(alert)),
              R"({"id":"alert-7","kind":{"kind":"speakingTooFast","stream":"me","lagMs":3100},)"
              R"("severity":"warning","actions":[{"id":"dismiss","primary":true}],"raisedAtUnixMs":1700000000123})");
}

TEST(AlertJsonTest, ActionAndSeverityWords) {
    // resumeListen and useStandardVoice occur in none of the rows of the kind table, so this list
    // is where their spelling is checked in these tests.
    const std::pair<AlertAction, const char*> actions[] = {
        {AlertAction::Dismiss, "dismiss"},
        {AlertAction::HideOverlayWhileSharing, "hideOverlayWhileSharing"},
        {AlertAction::MoveOverlayToOtherDisplay, "moveOverlayToOtherDisplay"},
        {AlertAction::KeepOverlayVisible, "keepOverlayVisible"},
        {AlertAction::RestartTranslation, "restartTranslation"},
        {AlertAction::UseRealMicrophone, "useRealMicrophone"},
        {AlertAction::OpenSystemSettings, "openSystemSettings"},
        {AlertAction::ShowSetupGuide, "showSetupGuide"},
        {AlertAction::ResumeListen, "resumeListen"},
        {AlertAction::KeepContinuousSpeak, "keepContinuousSpeak"},
        {AlertAction::UseStandardVoice, "useStandardVoice"},
        {AlertAction::OpenProviderSettings, "openProviderSettings"},
        {AlertAction::SignIn, "signIn"},
        {AlertAction::OpenUpdateSettings, "openUpdateSettings"},
        {AlertAction::OpenAccount, "openAccount"},
    };
    for (const auto& [action, word] : actions) EXPECT_EQ(alert_action_word(action), word);
    // Dumping a JSON string includes its quotation marks, so they are part of the expected text.
    // The warning word is covered by the whole alert above.
    EXPECT_EQ(dump(nlohmann::ordered_json(AlertSeverity::Info)), R"("info")");
    EXPECT_EQ(dump(nlohmann::ordered_json(AlertSeverity::Error)), R"("error")");
}

}  // namespace
}  // namespace qx::engine
