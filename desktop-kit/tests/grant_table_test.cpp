/*
 * Checks which commands the product's windows may call. One list of commands that must pass and
 * one of commands that must be refused are run against the table from product_grants() for the
 * labels main, overlay and tray. Further tests vary the label or the page origin while keeping a
 * granted command, and compare the windows' grants with each other. The last test covers how a
 * built-in command name is told from other names.
 */
#include "qx/kit/grant_table.hpp"
#include "qx/kit/product_config.hpp"

#include <gtest/gtest.h>

namespace {

using qx::kit::PageOrigin;

// What the pages rely on, plus the other granted queries and actions.
constexpr std::string_view k_granted[] = {
    "window:scale_factor", "window:outer_position", "window:outer_size", "window:set_size",
    "window:set_position", "window:start_dragging", "window:internal_toggle_maximize", "window:hide",
    "window:is_visible",   "window:title",          "event:listen",      "event:unlisten",
    "app:version",         "tray:set_menu",         "menu:popup",        "path:join",
    "image:size",          "resources:close",       "webview:webview_size"};

// Window changes the shell makes on the pages' behalf, application-level actions and
// the commands of the optional components.
constexpr std::string_view k_refused[] = {
    "window:show",           "window:close",           "window:set_focus",        "window:set_always_on_top",
    "window:set_decorations", "window:set_title",      "window:set_min_size",     "window:create",
    "window:unminimize",     "window:toggle_maximize", "webview:create_webview",  "webview:set_webview_size",
    "app:exit",              "app:hide",               "app:set_theme",           "app:set_dock_visibility",
    "updater:check",         "updater:download_and_install", "opener:open_url", "deep-link:get_current",
    "global-shortcut:register", "global-shortcut:unregister_all"};

TEST(GrantTableTest, ProductWindowsGetTheGrantedCommands) {
    const auto& grants = qx::kit::product_grants();
    for (const char* label : {"main", "overlay", "tray"}) {
        for (auto command : k_granted) {
            EXPECT_TRUE(grants.check(label, command, PageOrigin::app_assets).has_value()) << label << " " << command;
        }
    }
}

TEST(GrantTableTest, ProductWindowsAreRefusedEverythingElse) {
    const auto& grants = qx::kit::product_grants();
    for (const char* label : {"main", "overlay", "tray"}) {
        for (auto command : k_refused) {
            auto r = grants.check(label, command, PageOrigin::app_assets);
            // Stops the test on a wrongly granted command, because error() below may be read only
            // when the result holds no value.
            ASSERT_FALSE(r.has_value()) << label << " " << command;
            // The refusal has to contain the full command name, so that a page's author can see
            // which call was turned down.
            EXPECT_NE(r.error().find(command), std::string::npos);
        }
    }
}

TEST(GrantTableTest, SameGrantsForAllThreeWindows) {
    const auto& grants = qx::kit::product_grants();
    EXPECT_EQ(grants.granted("main"), grants.granted("overlay"));
    EXPECT_EQ(grants.granted("main"), grants.granted("tray"));
    // Two empty sets would also compare equal, so the comparisons above prove something only if
    // the main window has grants.
    EXPECT_FALSE(grants.granted("main").empty());
}

TEST(GrantTableTest, OtherLabelsAndForeignPagesGetNothing) {
    const auto& grants = qx::kit::product_grants();
    // The command is one that the three product windows do get, so the label alone causes the
    // refusal. Labels match exactly: case and a trailing space count, and "*" is no wildcard.
    for (const char* label : {"settings", "Main", "main ", "", "*"}) {
        EXPECT_FALSE(grants.check(label, "window:outer_size", PageOrigin::app_assets).has_value()) << label;
    }
    // Labels and commands that pass with app_assets fail here, which leaves the page origin as the
    // deciding input.
    for (const char* label : {"main", "overlay", "tray"}) {
        EXPECT_FALSE(grants.check(label, "window:outer_size", PageOrigin::other).has_value()) << label;
        EXPECT_FALSE(grants.check(label, "event:listen", PageOrigin::other).has_value()) << label;
    }
}

TEST(GrantTableTest, BuiltinNamesHaveAFamily) {
    EXPECT_TRUE(qx::kit::is_builtin_command("window:outer_size"));
    // A lone colon is enough, so neither the part before it nor the part after it has to be
    // non-empty.
    EXPECT_TRUE(qx::kit::is_builtin_command(":"));
    EXPECT_FALSE(qx::kit::is_builtin_command("start_session"));
    EXPECT_FALSE(qx::kit::is_builtin_command(""));
}

}  // namespace
