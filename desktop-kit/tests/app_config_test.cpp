/*
 * Pins the product configuration value by value, then checks the version parser that its package
 * version depends on. The expected values are written out again here instead of being taken from
 * the configuration, so a change to a setting has to be made in both places. Only the version is
 * taken from the build, so a new release does not break the tests.
 */
#include "qx/kit/app_config.hpp"
#include "qx/kit/product_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/base64.hpp"

namespace {

using qx::kit::LogicalPoint;
using qx::kit::Theme;
using qx::kit::TitleBarStyle;
using qx::kit::WindowConfig;

TEST(ProductConfigTest, IdentityAndPackage) {
    const auto& c = qx::kit::product_config();
    EXPECT_EQ(c.product_name, "Orvandelle");
    // The version is the project's (CMake's project(VERSION)), whatever it is now.
    EXPECT_EQ(c.version, QX_TEST_PROJECT_VERSION);
    EXPECT_EQ(c.identifier, "io.orvandelle.desktop");
    EXPECT_EQ(c.package.name, "qx-desktop");
    // The parser returns an optional, so the test stops here if the version does not parse, before
    // the value is read below.
    const auto project = qx::kit::parse_semver(QX_TEST_PROJECT_VERSION);
    ASSERT_TRUE(project.has_value());
    EXPECT_EQ(c.package.version, *project);
    EXPECT_EQ(c.package.authors, "");
    // The length stands in for the full text: an edit that changes the number of characters shows
    // up here.
    EXPECT_EQ(c.package.description.size(), 78u);
    EXPECT_EQ(c.frontend_dist, "../dist");
}

TEST(ProductConfigTest, ThreeWindowsInOrderWithTheirLooks) {
    const auto& c = qx::kit::product_config();
    // An ASSERT, because the lines below index the vector and would read past its end if a window
    // were missing.
    ASSERT_EQ(c.windows.size(), 3u);
    EXPECT_EQ(c.windows[0].label, "main");
    EXPECT_EQ(c.windows[1].label, "overlay");
    EXPECT_EQ(c.windows[2].label, "tray");

    // Every field spelled out, so that a changed default shows up here.
    WindowConfig main{.label = "main", .url = "index.html", .title = "Orvandelle", .width = 1280, .height = 800,
                      .min_width = 400, .min_height = 600, .create = false, .center = true,
                      .resizable = true, .focus = true, .visible = true, .decorations = true,
                      .transparent = false, .shadow = true, .always_on_top = false,
                      .visible_on_all_workspaces = false, .content_protected = false, .skip_taskbar = false,
                      .accept_first_mouse = false, .hidden_title = true,
                      .title_bar_style = TitleBarStyle::Overlay,
                      .traffic_light_position = LogicalPoint{20, 22}, .theme = Theme::Light};
    WindowConfig overlay{.label = "overlay", .url = "overlay.html", .title = "Subtitles", .width = 820,
                         .height = 220, .create = false, .center = false, .resizable = true, .focus = false,
                         .visible = false, .decorations = false, .transparent = true, .shadow = false,
                         .always_on_top = true, .visible_on_all_workspaces = true, .content_protected = true,
                         .skip_taskbar = true, .accept_first_mouse = true, .hidden_title = false,
                         .title_bar_style = TitleBarStyle::Visible, .theme = Theme::Light};
    // No theme is named for this window, so it is expected to keep the default, unlike the other
    // two, which ask for the light one.
    WindowConfig tray{.label = "tray", .url = "tray.html", .title = "Menu", .width = 1, .height = 1,
                      .create = false, .center = false, .resizable = false, .focus = false, .visible = false,
                      .decorations = false, .transparent = false, .shadow = true, .always_on_top = false,
                      .visible_on_all_workspaces = false, .content_protected = false, .skip_taskbar = true,
                      .accept_first_mouse = false, .hidden_title = false,
                      .title_bar_style = TitleBarStyle::Visible};
    // Compares whole structs, so a difference in one field fails the line for that window.
    EXPECT_EQ(c.windows[0], main);
    EXPECT_EQ(c.windows[1], overlay);
    EXPECT_EQ(c.windows[2], tray);
    // The maximum width is not among the fields spelled out above, so it gets a check of its own.
    EXPECT_FALSE(c.windows[0].max_width.has_value());

    // Comparing addresses shows that the lookup returns the stored window and not a copy. Labels
    // are case-sensitive, and an unknown one gives a null pointer.
    EXPECT_EQ(c.window("overlay"), &c.windows[1]);
    EXPECT_EQ(c.window("Main"), nullptr);
}

TEST(ProductConfigTest, ContentSecurityPolicyIsExact) {
    const auto& c = qx::kit::product_config();
    // The image host is spelled out here, while the configuration fills it in from the build, so a
    // build with another host fails this test.
    EXPECT_EQ(c.csp,
              "default-src 'self'; img-src 'self' data: https://*.googleusercontent.com; "
              "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost");
    EXPECT_EQ(c.csp.size(), 152u);
}

TEST(ProductConfigTest, PluginSettings) {
    const auto& c = qx::kit::product_config();
    // Compares parsed values, so spacing in the stored JSON text does not matter.
    EXPECT_EQ(c.plugin("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["orvandelle"]}})"));
    auto updater = c.plugin("updater");
    EXPECT_EQ(updater["requireSignedVersion"], true);
    auto pubkey = updater["pubkey"].get<std::string>();
    // Four Base64 characters carry three bytes: 152 / 4 * 3 = 114, the size checked below, which
    // leaves no room for padding.
    EXPECT_EQ(pubkey.size(), 152u);
    auto file = qx::base64::decode(pubkey);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), 114u);
    std::string text(file->begin(), file->end());
    EXPECT_TRUE(text.starts_with("untrusted comment: "));
    // Two line ends: one after the comment line and one after the line that follows it.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // "tray" is the label of a window, not the name of a plugin. An unknown name gives a null JSON
    // value.
    EXPECT_TRUE(c.plugin("tray").is_null());
}

TEST(ProductConfigTest, DefaultIconIs32SquareRgba) {
    const auto& icon = qx::kit::product_config().icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels of four bytes each. An ASSERT, since the next lines index into the bytes.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(icon.rgba[3], 0);                        // corner transparent
    // Pixel (16, 16) starts at byte (16 * 32 + 16) * 4 = 2112, and its alpha is the fourth byte,
    // 2115.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);  // centre opaque
}

TEST(SemVerTest, ParsesAndRefuses) {
    using qx::kit::SemVer;
    // The large number is 2^64 - 1, the most a 64-bit field holds, and one more is refused instead
    // of wrapping round. Leading zeros are refused in the numbers and in a numeric pre-release
    // part, as are empty parts. In "10.0.0-rc-1" only the first hyphen splits, so the pre-release
    // is "rc-1".
    const struct {
        const char* text;
        std::optional<SemVer> want;
    } cases[] = {
        {"0.1.9", SemVer{0, 1, 9, "", ""}},
        {"1.2.3-beta.1+build.5", SemVer{1, 2, 3, "beta.1", "build.5"}},
        {"10.0.0-rc-1", SemVer{10, 0, 0, "rc-1", ""}},
        {"18446744073709551615.0.0", SemVer{18446744073709551615ull, 0, 0, "", ""}},
        {"18446744073709551616.0.0", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3-01", std::nullopt},
        {"1.2.3+", std::nullopt},
        {"1.2.3-a..b", std::nullopt},
        {"1.2.x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The text is printed with a failure, since the cases share this one line.
        EXPECT_EQ(qx::kit::parse_semver(c.text), c.want) << c.text;
    }
}

}  // namespace
