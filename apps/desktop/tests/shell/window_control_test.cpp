/*
 * These tests check how overlay and main-window commands turn into window host calls, using a fake
 * host that records each call and can be told to refuse some by name. The first tests cover pure
 * geometry: where the overlay goes on a display and which display comes next. The fixture tests
 * then send commands through apply_ui_command or show_main_window and compare the recorded calls,
 * the window state and the captured log. The last ones cover the sink, which emits named events at
 * once but posts commands to the main loop, and the watcher that reports when the main window
 * comes on or goes off screen.
 */
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "fake_window_host.hpp"
#include "qx/desktop/shell/overlay_placement.hpp"
#include "qx/desktop/shell/ui_sink.hpp"
#include "qx/desktop/shell/window_control.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::desktop {
namespace {

using engine::UiCommand;
using test::FakeWindowHost;

// Position and size are in physical pixels. logical_frame applies the scale, so 2880 x 1800 at
// scale 2 becomes 1440 x 900 before any placement is worked out.
DisplayInfo display(std::optional<std::string> name, double x, double y, double w, double h, double scale) {
    return {.name = std::move(name), .x = x, .y = y, .width = w, .height = h, .scale = scale};
}

TEST(OverlayPlacement, FirstPlacementTable) {
    struct Case {
        DisplayInfo display;
        std::optional<double> height;  // logical
        // The order is width, height, x, y. The width is capped at 820 and otherwise leaves 24 on
        // each side: 800 - 48 = 752. The overlay is centred and ends 96 above the bottom edge: x =
        // (1440 - 820) / 2 = 310 and y = 900 - 220 - 96 = 584.
        OverlayPlacement expected;
    };
    const Case cases[] = {
        // 1440 x 900 points at scale 2, the overlay 440 px high: 820 x 220 at (310, 584).
        {display("A", 0, 0, 2880, 1800, 2), 220, {820, 220, 310, 584}},
        // 800 points wide: the side margins win over the largest width.
        {display("A", 0, 0, 800, 600, 1), 220, {752, 220, 24, 284}},
        // Height unreadable: 220; a display right of another keeps its origin.
        {display("B", 1440, 0, 1920, 1080, 1), std::nullopt, {820, 220, 1440 + 550, 764}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_overlay_placement(logical_frame(c.display), c.height), c.expected);
    }
}

// The result is an index into the list, wrapping from the last display to the first. A display is
// looked up by its geometry as well as its name, so a display without a name can still be found,
// and one that is not in the list gives nullopt instead of a guess.
TEST(OverlayPlacement, NextDisplayWrapsAndTellsIdenticalModelsApart) {
    const std::vector<DisplayInfo> three = {display("A", 0, 0, 10, 10, 1), display(std::nullopt, 10, 0, 10, 10, 1),
                                            display("C", 20, 0, 10, 10, 1)};
    EXPECT_EQ(next_display(three, three[2]), 0U);
    EXPECT_EQ(next_display(three, three[0]), 1U);
    EXPECT_EQ(next_display(three, three[1]), 2U);
    EXPECT_EQ(next_display(three, display("Z", 0, 0, 1, 1, 1)), std::nullopt);
    EXPECT_EQ(next_display(three, display("A", 0, 0, 20, 10, 1)), std::nullopt);  // A, since resized
    EXPECT_EQ(next_display({}, three[0]), std::nullopt);

    // Two monitors of one model: each one's next is the other.
    const std::vector<DisplayInfo> twins = {display("DELL U2720Q", 0, 0, 3840, 2160, 2),
                                            display("DELL U2720Q", 3840, 0, 3840, 2160, 2)};
    EXPECT_EQ(next_display(twins, twins[0]), 1U);
    EXPECT_EQ(next_display(twins, twins[1]), 0U);
}

// Three displays stand side by side with different scales and sizes, so a wrong display or a
// missed scale shows up in the numbers. The overlay starts on A with an inner height of 440
// physical pixels, which is 220 logical at scale 2.
struct WindowsTest : ::testing::Test {
    WindowsTest() {
        host.displays_list = {display("A", 0, 0, 2880, 1800, 2), display("B", 2880, 0, 1920, 1080, 1),
                              display("C", 4800, 0, 800, 600, 1)};
        host.primary = 0;
        host.windows["main"] = {};
        host.windows["overlay"] = {.inner_height = 440, .outer_size = PhysicalSize{1640, 440}, .scale = 2,
                                   .display = 0};
    }
    // The same placed flag goes into each call, so within one test the overlay counts as unplaced
    // until its first successful lookup and show. The empty hooks leave URL opening to the host.
    void apply(const UiCommand& command) { apply_ui_command(host, command, placed, {}); }

    FakeWindowHost host;
    std::atomic<bool> placed{false};
    qx::testing::LogCapture logs;
};

TEST_F(WindowsTest, FirstOverlayShowPlacesItLaterShowsOnlyShow) {
    apply(UiCommand::SetOverlayVisible{true});
    const auto& o = host.windows["overlay"];
    EXPECT_EQ((std::vector<double>{o.width, o.height, o.x, o.y}), (std::vector<double>{820, 220, 310, 584}));
    EXPECT_TRUE(o.visible);
    // Dropping the placement calls here means the next comparison proves that a later show neither
    // sizes nor moves the overlay, which keeps a position the user may have chosen.
    host.calls.clear();
    apply(UiCommand::SetOverlayVisible{false});
    apply(UiCommand::SetOverlayVisible{true});
    EXPECT_EQ(host.calls, (std::vector<std::string>{"hide overlay", "show overlay"}));
}

TEST_F(WindowsTest, FirstPlacementFallsBackToPrimaryThenSkipsPlacing) {
    // With no current display the primary one is used, here C at 800 wide. The width becomes 752
    // and x becomes 4800 + (800 - 752) / 2 = 4824. The unreadable height falls back to 220.
    host.windows["overlay"].display.reset();
    host.windows["overlay"].inner_height.reset();
    host.primary = 2;  // 800 wide
    apply(UiCommand::SetOverlayVisible{true});
    EXPECT_EQ(host.windows["overlay"].width, 752);
    EXPECT_EQ(host.windows["overlay"].height, 220);
    EXPECT_EQ(host.windows["overlay"].x, 4800 + 24);

    // No display at all: the flag is still spent, and the overlay is only shown.
    std::atomic<bool> fresh{false};
    host.displays_fail = true;
    host.calls.clear();
    apply_ui_command(host, UiCommand::SetOverlayVisible{true}, fresh, {});
    EXPECT_TRUE(fresh.load());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"show overlay"}));
}

TEST_F(WindowsTest, FailedPlacementStepsAreLoggedAndTheRestRuns) {
    // The fake still records a refused size or position call, so the list below shows that each
    // step was tried and that the overlay was shown in spite of both failures.
    host.failing = {"set_size", "set_position"};
    apply(UiCommand::SetOverlayVisible{true});
    EXPECT_EQ(host.calls, (std::vector<std::string>{"set_size overlay", "set_position overlay", "show overlay"}));
    ASSERT_EQ(logs.find("size overlay failed").size(), 1U);
    EXPECT_EQ(*logs.find("size overlay failed")[0].field("error"), "set_size refused");
    // The error is a displayed value: written as it is, not as a quoted text.
    EXPECT_TRUE(logs.find("size overlay failed")[0].written.ends_with(" error=set_size refused\n"))
        << logs.find("size overlay failed")[0].written;
    EXPECT_TRUE(logs.contains(log::Level::warn, "qx_desktop_lib::windows", "move overlay failed"));
}

TEST_F(WindowsTest, MoveToOtherDisplayWrapsAndKeepsSize) {
    // Index 2 wraps to 0. The new position is worked out from the outer size divided by the
    // overlay's own scale, not from the inner height used for the first placement.
    host.windows["overlay"].display = 2;  // the last of three
    apply(UiCommand::MoveOverlayToOtherDisplay{});
    // Outer 1640 x 440 px at the overlay's scale 2: 820 x 220, centred near the bottom of A.
    EXPECT_EQ(host.windows["overlay"].x, 310);
    EXPECT_EQ(host.windows["overlay"].y, 584);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"set_position overlay"}));  // neither sized nor shown

    host.windows["overlay"].display = 0;
    host.windows["overlay"].outer_size.reset();  // unreadable: 820 x 220
    apply(UiCommand::MoveOverlayToOtherDisplay{});
    // From A the next display is B, at scale 1 with its origin at 2880, so x = 2880 + 550 = 3430
    // and y = 1080 - 220 - 96 = 764.
    EXPECT_EQ(host.windows["overlay"].x, 2880 + (1920 - 820) / 2.0);
    EXPECT_EQ(host.windows["overlay"].y, 1080 - 220 - 96);
}

TEST_F(WindowsTest, MoveGoesBackAndForthBetweenTwoMonitorsOfOneModel) {
    host.displays_list = {display("DELL U2720Q", 0, 0, 1920, 1080, 1), display("DELL U2720Q", 1920, 0, 1920, 1080, 1)};
    host.windows["overlay"].display = 0;
    host.windows["overlay"].scale = 1;
    host.windows["overlay"].outer_size = PhysicalSize{820, 220};
    std::vector<double> xs;
    // Three moves are needed to see the way there, the way back and the way there again. A lookup
    // by name alone would get stuck on one monitor.
    for (int i = 0; i < 3; ++i) {
        apply(UiCommand::MoveOverlayToOtherDisplay{});
        xs.push_back(host.windows["overlay"].x);
        // The window is now on the monitor its new position lies on.
        host.windows["overlay"].display = host.windows["overlay"].x >= 1920 ? 1 : 0;
    }
    EXPECT_EQ(xs, (std::vector<double>{1920 + 550, 550, 1920 + 550}));
}

TEST_F(WindowsTest, MoveOnASingleDisplayRecentres) {
    host.displays_list.resize(1);
    // An x that no placement would give makes sure the 310 below comes from the move. With one
    // display the next one is the display itself, so the overlay is centred on it again.
    host.windows["overlay"].x = 5;
    apply(UiCommand::MoveOverlayToOtherDisplay{});
    EXPECT_EQ(host.windows["overlay"].x, 310);
}

TEST_F(WindowsTest, MissingWindowsMakeCommandsSilentNoOps) {
    host.windows.clear();
    for (const UiCommand& c : {UiCommand{UiCommand::SetOverlayVisible{true}}, UiCommand{UiCommand::SetOverlayVisible{false}},
                               UiCommand{UiCommand::MoveOverlayToOtherDisplay{}}, UiCommand{UiCommand::Navigate{"/x"}},
                               UiCommand{UiCommand::ShowMainWindow{"/y"}}}) {
        apply(c);
    }
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(logs.lines().empty());
    // A missing overlay window does not spend the flag, unlike a missing display, so the overlay
    // is still placed once the window exists.
    EXPECT_FALSE(placed.load());
}

TEST_F(WindowsTest, ShowMainWindowStepsInOrderAndNavigateLast) {
    host.windows["main"].minimized = true;
    show_main_window(host, "/settings/update");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main",
                                                    R"(emit app:navigate "/settings/update")"}));
    host.calls.clear();
    // Without a route the window is still brought to the front, but no navigate event is sent, so
    // the page in it stays as it is.
    show_main_window(host, std::nullopt);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

// The route is sent as JSON text, which must be valid UTF-8. The stray byte 0xFF is replaced by
// U+FFFD, written EF BF BD, so the event still goes out.
TEST_F(WindowsTest, ARouteWithAByteThatIsNotUtf8StillNavigates) {
    show_main_window(host, std::string("/meetings/a\xff"));
    EXPECT_EQ(host.calls.back(), "emit app:navigate \"/meetings/a\xEF\xBF\xBD\"");
}

TEST_F(WindowsTest, ShowMainWindowGoesOnAfterFailures) {
    host.failing = {"show", "focus", "emit"};
    show_main_window(host, "/");
    // The refused show and focus are in the list because the fake records them before failing. A
    // refused emit leaves no entry, so its failure can be seen only in the log.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    for (const char* m : {"show main failed", "focus main failed", "navigate failed"}) {
        EXPECT_TRUE(logs.contains(log::Level::warn, "qx_desktop_lib::windows", m)) << m;
    }
}

// Navigate only emits the event. Bringing the window up is left to ShowMainWindow, so a route
// change in the background does not put a window in front of the user.
TEST_F(WindowsTest, NavigateLeavesAHiddenMainWindowHidden) {
    apply(UiCommand::Navigate{"/meetings/m1/ended"});
    EXPECT_EQ(host.calls, (std::vector<std::string>{R"(emit app:navigate "/meetings/m1/ended")"}));
    EXPECT_FALSE(host.windows["main"].visible);
}

TEST_F(WindowsTest, OpenUrlUsesTheHookAndLogsItsFailure) {
    std::vector<std::string> hooked;
    UiCommandHooks hooks{.open_url = [&](const std::string& url) -> WindowResult {
        hooked.push_back(url);
        return std::unexpected(std::string("no handler"));
    }};
    apply_ui_command(host, UiCommand::OpenUrl{"x-apple.systempreferences:a?b"}, placed, hooks);
    EXPECT_EQ(hooked, std::vector<std::string>{"x-apple.systempreferences:a?b"});
    ASSERT_EQ(logs.find("open url failed").size(), 1U);
    EXPECT_EQ(*logs.find("open url failed")[0].field("error"), "no handler");
    EXPECT_TRUE(logs.find("open url failed")[0].written.ends_with(" error=no handler\n"));

    apply(UiCommand::OpenUrl{"https://example.org/"});  // no hook: the host's opener
    // The list holds this one URL, which also proves that the earlier one went to the hook instead
    // of the host, even though the hook failed.
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://example.org/"});

    std::optional<engine::AccountPage> page;
    apply_ui_command(host, UiCommand::OpenAccountPage{engine::AccountPage::Devices}, placed,
                     {.open_account_page = [&](engine::AccountPage p) { page = p; }});
    EXPECT_EQ(page, engine::AccountPage::Devices);
}

TEST(UiSink, NamedEventsGoToTheWindowsAndCommandsToTheMainThread) {
    auto host = std::make_shared<FakeWindowHost>();
    host->windows["main"] = {};
    UiSink sink(host);
    sink.emit(engine::UiEvent::AlertCleared{"alert-3"});
    sink.emit(engine::UiEvent::Ui{UiCommand::Navigate{"/a"}});
    // Only the named event has arrived so far. Its payload is JSON, which is why the plain string
    // carries its own quotes.
    ASSERT_EQ(host->emitted.size(), 1U);
    EXPECT_EQ(host->emitted[0], (std::pair<std::string, std::string>{"app:alert-cleared", R"("alert-3")"}));
    // The command waits for the main loop.
    EXPECT_EQ(host->run_posted(), 1U);
    ASSERT_EQ(host->emitted.size(), 2U);
    EXPECT_EQ(host->emitted[1], (std::pair<std::string, std::string>{"app:navigate", R"("/a")"}));
}

TEST(UiSink, RefusedEventsAreLoggedAndLateCommandsDropped) {
    auto host = std::make_shared<FakeWindowHost>();
    host->windows["main"] = {};
    host->failing = {"emit"};
    qx::testing::LogCapture logs;
    UiSink sink(host);
    sink.emit(engine::UiEvent::AlertCleared{"alert-1"});
    auto lines = logs.find("emit failed");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].target, "qx_desktop_lib::sink");
    EXPECT_EQ(*lines[0].field("event"), "app:alert-cleared");
    EXPECT_TRUE(lines[0].written.ends_with(R"( event="app:alert-cleared" error=refused)" "\n")) << lines[0].written;

    // Once the loop has ended, posted work is refused. The command is dropped without a log line,
    // so the count below stays at the one line from the refused event.
    host->loop_ended = true;
    sink.emit(engine::UiEvent::Ui{UiCommand::ShowMainWindow{"/"}});
    EXPECT_EQ(host->run_posted(), 0U);
    EXPECT_EQ(logs.lines().size(), 1U);
}

TEST(MainWindowProbe, AnswersByVisibilityMinimizedAndOcclusion) {
    struct Case {
        bool exists, visible, minimized;
        // An error stands for a failed occlusion query. Like Unknown it counts as on screen; only
        // a definite NotVisible makes the answer false.
        std::expected<Occlusion, std::string> occlusion;
        bool expected;
    };
    const Case cases[] = {
        {false, true, false, Occlusion::Visible, false},
        {true, false, false, Occlusion::Visible, false},
        {true, true, true, Occlusion::Visible, false},
        {true, true, false, Occlusion::NotVisible, false},
        {true, true, false, Occlusion::Unknown, true},
        {true, true, false, std::unexpected(std::string("no handle")), true},
        {true, true, false, Occlusion::Visible, true},
    };
    for (const auto& c : cases) {
        FakeWindowHost host;
        if (c.exists) host.windows["main"] = {.visible = c.visible, .minimized = c.minimized, .occlusion = c.occlusion};
        EXPECT_EQ(main_window_on_screen(host), c.expected);
    }
    FakeWindowHost host;
    host.windows["main"] = {.visible = true, .minimized = true};
    host.failing = {"is_minimized"};  // a failed minimized query counts as not minimized
    EXPECT_TRUE(main_window_on_screen(host));
    // The two failures lean opposite ways: a failed visibility query answers false, while a failed
    // minimized query leaves the answer to the other checks.
    host.failing = {"is_visible"};
    EXPECT_FALSE(main_window_on_screen(host));
}

TEST(MainWindowWatcher, TellsOnlyChangesEveryHalfSecondAndEndsWithTheLoop) {
    boost::asio::io_context ioc;
    rt::VirtualClock clock;
    FakeWindowHost host;
    host.windows["main"] = {.visible = true, .occlusion = Occlusion::Visible};
    std::vector<bool> told;
    bool ended = false;
    boost::asio::co_spawn(ioc, main_window_watch_task(host, clock, [&](bool on) { told.push_back(on); }),
                          [&](const std::exception_ptr&) { ended = true; });
    // The order matters: advancing the clock lets the watcher's wait end, run_posted then does the
    // work it left for the main loop, and the last step runs the handlers that carry the answer
    // back.
    auto tick = [&](rt::Duration d) {
        clock.advance(ioc, d);
        host.run_posted();
        rt::run_until_idle(ioc);
    };
    tick(std::chrono::milliseconds(499));
    EXPECT_TRUE(told.empty());
    tick(std::chrono::milliseconds(1));
    EXPECT_EQ(told, std::vector<bool>{true});  // the first answer always goes out
    tick(std::chrono::milliseconds(500));
    EXPECT_EQ(told, std::vector<bool>{true});  // unchanged: not told again
    host.windows["main"].minimized = true;
    tick(std::chrono::milliseconds(500));
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    // The watcher notices the ended loop at its next half-second turn and finishes, which sets the
    // flag through the completion handler. Otherwise it would go on waiting on a loop that no
    // longer answers.
    host.loop_ended = true;
    tick(std::chrono::milliseconds(500));
    EXPECT_TRUE(ended);
}

TEST(MainWindowWatcher, EngineFlagsChangeOnlyOnADifferentAnswer) {
    engine::test::EngineFixture f;
    f.engine->with_overlay_flags([](engine::OverlayFlags& flags) {
        flags.main_window_on_screen = false;
        flags.overlay_requested = true;
    });
    qx::testing::LogCapture logs;
    note_main_window_on_screen(*f.engine, false);  // same value: the request stays
    EXPECT_TRUE(f.engine->overlay_flags().overlay_requested);
    EXPECT_TRUE(logs.find("main window on screen").empty());  // nothing changed, nothing logged
    note_main_window_on_screen(*f.engine, true);  // coming on screen clears the request
    // Comparing the whole struct shows that overlay_requested was reset along with the change, and
    // that the other flags hold their defaults.
    EXPECT_EQ(f.engine->overlay_flags(), (engine::OverlayFlags{.main_window_on_screen = true}));
    note_main_window_on_screen(*f.engine, false);
    EXPECT_FALSE(f.engine->overlay_flags().main_window_on_screen);
    // Each change is logged with what the engine was told.
    std::vector<std::string> told;
    for (const auto& line : logs.find("main window on screen")) {
        EXPECT_EQ(line.target, "qx_desktop_lib::windows");
        if (const auto* on = line.field("on_screen")) told.push_back(*on);
    }
    // Three notes gave two lines, as the first one repeated the value already held.
    EXPECT_EQ(told, (std::vector<std::string>{"true", "false"}));
}

}  // namespace
}  // namespace qx::desktop
