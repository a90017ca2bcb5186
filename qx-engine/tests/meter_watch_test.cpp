// The meter watch task of a metered session (the fake meter, the fake backend and the mock
// provider, on the virtual clock): usage changes reach the meter, and the account side's
// word stops the session with its code left visible.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qx/engine/engine.hpp"
#include "qx/engine/meter_watch.hpp"
#include "qx/model/app_label.hpp"
#include "qx/testing/eventually.hpp"
#include "qx/testing/fake_engine_meter.hpp"
#include "qx/testing/log_capture.hpp"
#include "session_fixture.hpp"

namespace qx::engine::test {
namespace {

using namespace std::chrono_literals;

struct MeterWatchTest : ::testing::Test, SessionRig {
    MeterWatchTest() {
        parts.meter = meter;
        engine = std::make_shared<Engine>(std::move(parts), Settings::defaults(), clock);
    }

    void start() {
        const std::size_t opens = meter->opens().size();
        auto started = run(engine->start_session(zh_en_request(false)));
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_EQ(meter->opens().size(), opens + 1);
    }

    // Waits until the meter's last recorded usage is `mode`.
    bool meter_told(UsageMode mode) {
        return qx::testing::eventually([&] {
            const auto desired = meter->desired();
            return !desired.empty() && desired.back() == mode;
        }, 5s);
    }

    bool idle_with_error() {
        return qx::testing::eventually(
            [&] { return engine->state().status == SessionStatus::Idle && engine->state().last_error.has_value(); }, 5s);
    }

    std::shared_ptr<qx::testing::FakeEngineMeter> meter = std::make_shared<qx::testing::FakeEngineMeter>();
};

TEST(EndsMeteredSession, OnlyTheUpdateAndSignOutCodes) {
    for (const auto& [code, ends] : std::vector<std::pair<std::string, bool>>{
             {"app.update_required", true}, {"account.signed_out", true}, {"account.signed_out ", false},
             {"Account.signed_out", false}, {"provider.network", false}, {"", false}}) {
        EXPECT_EQ(ends_metered_session(code), ends) << code;
    }
}

// The application tag of the open is the label the meeting's header carries: lower-case
// ASCII letters and digits of the matched application's name, at most 32.
TEST(MeteredSessionOpen, TagsTheMatchedAppWithItsLowerCaseLabel) {
    struct Case {
        std::string bundle_id;
        std::string name;
        std::string tag;
    };
    const std::vector<Case> cases = {
        {"us.zoom.xos", "Zoom", "zoom"},
        {"com.microsoft.teams2", "Microsoft Teams (Work or School)", "microsoftteamsworkorschool"},
        {"com.example.long", "ABCDEFGHIJ KLMNOPQRST 0123456789 UVWXYZ", "abcdefghijklmnopqrst0123456789uv"},
    };
    auto options = fast_backend_options();
    options.meeting_apps.clear();
    for (const Case& c : cases) {
        options.meeting_apps.push_back(audio::MeetingApp{.bundle_id = c.bundle_id, .name = c.name, .in_call = true});
    }
    SessionRig rig(true, std::make_shared<audio::FakeBackend>(options));
    auto meter = std::make_shared<qx::testing::FakeEngineMeter>();
    rig.parts.meter = meter;
    rig.engine = std::make_shared<Engine>(std::move(rig.parts), Settings::defaults(), rig.clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSessionRequest request = zh_en_request(false);
        request.meeting_bundle_id = c.bundle_id;
        auto started = rig.run(rig.engine->start_session(request));
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_FALSE(meter->opens().empty());
        EXPECT_EQ(meter->opens().back().app_label, c.tag);
        EXPECT_EQ(meter->opens().back().app_label, app_label(c.name));
        ASSERT_TRUE(rig.run(rig.engine->stop_session()));
    }
}

TEST_F(MeterWatchTest, UsageChangesReachTheMeterAndAFailureOtherThanTheAccountsOnlyLogs) {
    qx::testing::LogCapture logs(log::Level::warn);
    start();
    engine->set_channel(ChannelUpdate{.listen = false, .speak_mode = SpeakMode::Off});
    ASSERT_TRUE(meter_told(UsageMode::SubtitlesOnly));

    // A failure with another code is logged; the session goes on and the next change
    // reaches the meter again.
    meter->fail_set_desired(AppError{"provider.network", "offline"});
    engine->set_channel(ChannelUpdate{.subtitles = false});
    ASSERT_TRUE(meter_told(UsageMode::None));
    ASSERT_TRUE(qx::testing::eventually([&] { return !logs.find("meter change failed").empty(); }, 5s));
    const auto failed = logs.find("meter change failed");
    ASSERT_TRUE(failed[0].field("code"));
    EXPECT_EQ(*failed[0].field("code"), "provider.network");
    EXPECT_EQ(engine->state().status, SessionStatus::Live);

    meter->fail_set_desired(std::nullopt);
    engine->set_channel(ChannelUpdate{.subtitles = true});
    ASSERT_TRUE(meter_told(UsageMode::SubtitlesOnly));
    EXPECT_EQ(engine->state().status, SessionStatus::Live);
    EXPECT_EQ(meter->closes(), 0U);
}

// The account side's word, as a failed usage change or as a stop request: the watch task
// runs the stop itself, and the stop, which ends the metering, lets the task finish, so
// that the code stays in lastError and one sessionStopped alert offers its action.
TEST_F(MeterWatchTest, TheAccountSidesWordStopsTheSessionWithItsCodeVisible) {
    struct Case {
        const char* name;
        bool as_notice;
        AppError error;
        AlertAction primary;
        const char* reason = "";
    };
    // Any notice means the metered session has ended: the server closed it, no minutes
    // are left, or the server no longer knows it; each stop says which.
    for (const Case& c : {Case{"update by notice", true, {"app.update_required", "update now"}, AlertAction::OpenUpdateSettings},
                          Case{"sign-out by usage change", false, {"account.signed_out", "signed out"}, AlertAction::SignIn},
                          Case{"sign-out by notice", true, {"account.signed_out", "bye"}, AlertAction::SignIn},
                          Case{"closed by the server", true, {"translation.unavailable", "session_closed"},
                               AlertAction::RestartTranslation, "endedByServer"},
                          Case{"out of minutes", true, {"translation.unavailable", "out_of_minutes"},
                               AlertAction::OpenAccount, "outOfMinutes"},
                          Case{"refused for payment", true, {"translation.unavailable", "payment_required"},
                               AlertAction::RestartTranslation, "endedByServer"},
                          Case{"forbidden", true, {"translation.unavailable", "forbidden"},
                               AlertAction::RestartTranslation, "endedByServer"},
                          Case{"a refused request", true, {"translation.unavailable", "bad_request"},
                               AlertAction::RestartTranslation, "endedByServer"},
                          Case{"unknown to the server", true, {"translation.unavailable", "not_found"},
                               AlertAction::RestartTranslation, "connectionLost"}}) {
        SCOPED_TRACE(c.name);
        start();
        const std::size_t closes = meter->closes();
        if (c.as_notice) {
            ASSERT_TRUE(meter->send_notice(c.error));
        } else {
            meter->fail_set_desired(c.error);
            engine->set_channel(ChannelUpdate{.listen = false, .speak_mode = SpeakMode::Off});
        }
        ASSERT_TRUE(idle_with_error());
        ASSERT_TRUE(qx::testing::eventually([&] { return !engine->active_alerts().empty(); }, 5s));

        const SessionState state = engine->state();
        EXPECT_EQ(state.last_error, c.error);
        EXPECT_FALSE(engine->controls());
        EXPECT_EQ(meter->closes(), closes + 1);
        const auto alerts = engine->active_alerts();
        ASSERT_EQ(alerts.size(), 1U);
        EXPECT_EQ(alerts[0].kind, AlertKind(AlertKind::SessionStopped{c.error.code, c.reason}));
        EXPECT_EQ(alerts[0].severity, AlertSeverity::Error);
        EXPECT_EQ(alerts[0].actions, (std::vector<AlertActionItem>{{c.primary, true}, {AlertAction::Dismiss, false}}));
        // The last published state carries the code too.
        ASSERT_TRUE(qx::testing::eventually(
            [&] { return sink->of<UiEvent::State>().back().state.last_error == c.error; }, 5s));

        // The next session starts afresh.
        meter->fail_set_desired(std::nullopt);
        sink->clear();
    }
}

TEST_F(MeterWatchTest, AStopFromOutsideEndsTheWatchWithoutACodedStop) {
    start();
    ASSERT_TRUE(run(engine->stop_session()));
    EXPECT_EQ(meter->closes(), 1U);
    // The meter let go of its notice queue with the close; nothing the meter does now
    // reaches a session.
    EXPECT_FALSE(meter->send_notice(AppError{"account.signed_out", "late"}));
    EXPECT_EQ(engine->state(), SessionState::idle(Settings::defaults()));
    EXPECT_TRUE(engine->active_alerts().empty());
}

TEST_F(MeterWatchTest, AFailedBuildEndsTheMeteringItOpened) {
    // No provider for "them": the build fails after the meter's open.
    SessionRig rig(false);
    rig.parts.meter = meter;
    rig.engine = std::make_shared<Engine>(std::move(rig.parts), Settings::defaults(), rig.clock);
    auto r = rig.run(rig.engine->start_session(zh_en_request(false)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "provider.not_configured");
    EXPECT_EQ(meter->opens().size(), 1U);
    EXPECT_EQ(meter->closes(), 1U);
    EXPECT_FALSE(meter->send_notice(AppError{"account.signed_out", "late"}));
    EXPECT_EQ(rig.engine->state().status, SessionStatus::Idle);
}

}  // namespace
}  // namespace qx::engine::test
