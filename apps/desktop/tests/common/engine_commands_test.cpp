/*
 * Drives a real engine through EngineCommands and checks the result in engine->state() and in the
 * events a recording sink collects. The fixture keeps a shared hold on both the sink and the
 * engine, so a test can set up the starting state directly, send one command and then look at what
 * changed. Where events are counted, the sink is cleared just before the command, so that the
 * setup does not add to the count.
 */
#include "qx/desktop/common/command_engine.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "qx/engine/engine.hpp"
#include "qx/testing/manual_clock.hpp"
#include "qx/testing/recording_event_sink.hpp"

namespace qx::desktop {
namespace {

using engine::SessionStatus;
using engine::UiCommand;
using engine::UiEvent;

// The real engine with a recording sink: enough for the state, overlay and UI events.
struct EngineCommandsTest : ::testing::Test {
    explicit EngineCommandsTest(Settings settings = Settings::defaults())
        : sink(std::make_shared<qx::testing::RecordingEventSink>()),
          engine(std::make_shared<engine::Engine>(engine::EngineParts{.sink = sink}, std::move(settings), clock)),
          commands(engine) {}

    // Writes the status straight into the session state, so no session has to be started. The
    // overlay tests call refresh_overlay() afterwards to bring the overlay in line with it.
    void set_status(SessionStatus status) {
        engine->with_state([&](engine::SessionState& s) { s.status = status; });
    }

    // The order of these members matters: the engine is built from the sink and the clock, and the
    // commands from the engine.
    qx::testing::ManualClock clock;
    std::shared_ptr<qx::testing::RecordingEventSink> sink;
    std::shared_ptr<engine::Engine> engine;
    EngineCommands commands;
};

// The user's overlay choice holds both ways: shown on request while a session is live
// or paused, and hidden on request even where policy "auto" would show it.
TEST_F(EngineCommandsTest, OverlayChoice) {
    struct Case {
        SessionStatus status;
        bool main_on_screen;
        bool visible;
        bool shown;
    };
    const Case cases[] = {
        {SessionStatus::Idle, true, true, false},
        {SessionStatus::Live, true, true, true},
        {SessionStatus::Paused, true, true, true},
        {SessionStatus::Live, false, false, false},
        {SessionStatus::Live, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.status) << c.main_on_screen << c.visible);
        set_status(c.status);
        engine->with_overlay_flags([&](engine::OverlayFlags& f) {
            // One engine serves all the rows, so the flags of the row before are reset first.
            f = {};
            f.main_window_on_screen = c.main_on_screen;
        });
        engine->refresh_overlay();
        sink->clear();
        commands.set_overlay_visible(c.visible);
        EXPECT_EQ(engine->state().overlay_visible, c.shown);
    }

    // Live with the main window away: "auto" shows the overlay, the user hides it.
    set_status(SessionStatus::Live);
    engine->with_overlay_flags([](engine::OverlayFlags& f) { f = {.main_window_on_screen = false}; });
    engine->refresh_overlay();
    ASSERT_TRUE(engine->state().overlay_visible);
    sink->clear();
    commands.set_overlay_visible(false);
    EXPECT_FALSE(engine->state().overlay_visible);
    // Exactly one UI event: hiding must be announced once, not only recorded in the state.
    ASSERT_EQ(sink->of<UiEvent::Ui>().size(), 1U);
    EXPECT_EQ(sink->of<UiEvent::Ui>()[0].command, UiCommand(UiCommand::SetOverlayVisible{false}));
}

TEST_F(EngineCommandsTest, VolumePushToTalkAndUiCommands) {
    // Out of range on purpose: 150 is stored as 100.
    commands.set_original_volume(150);
    EXPECT_EQ(engine->state().channels.original_volume_percent, 100);

    sink->clear();
    commands.set_push_to_talk(true);
    const auto published = sink->of<UiEvent::State>().size();
    EXPECT_EQ(published, 1U);
    commands.set_push_to_talk(true);
    EXPECT_EQ(sink->of<UiEvent::State>().size(), published) << "an unchanged flag publishes nothing";

    sink->clear();
    commands.send_ui(UiCommand::OpenUrl{"x-apple.systempreferences:x"});
    ASSERT_EQ(sink->of<UiEvent::Ui>().size(), 1U);
    EXPECT_EQ(sink->of<UiEvent::Ui>()[0].command, UiCommand(UiCommand::OpenUrl{"x-apple.systempreferences:x"}));
}

}  // namespace
}  // namespace qx::desktop
