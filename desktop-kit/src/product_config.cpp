/*
 * Holds the product's fixed settings: its identity, three windows, content security policy, plugin
 * settings, default icon and the permissions of each window. Two accessors hand them out, and each
 * builds its object on the first call and returns the same one from then on. The image host,
 * updater key and version come from the build, which stops with an error if one of them is not
 * defined. The window labels tie the two objects together: grants are given to the same labels
 * that the configuration uses.
 */
#include "qx/kit/product_config.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"

#ifndef QX_AVATAR_IMAGE_HOST
#error "QX_AVATAR_IMAGE_HOST must be set by the build"
#endif
#ifndef QX_UPDATER_PUBKEY
#error "QX_UPDATER_PUBKEY must be set by the build"
#endif
#ifndef QX_PRODUCT_VERSION
#error "QX_PRODUCT_VERSION (the project version) must be set by the build"
#endif

namespace qx::kit {
namespace {

constexpr std::uint32_t k_icon_side = 32;

// The default window icon: a filled disc in the product colour on transparency,
// with a one-pixel soft edge.
constexpr std::array<std::uint8_t, k_icon_side * k_icon_side * 4> make_icon() {
    std::array<std::uint8_t, k_icon_side * k_icon_side * 4> px{};
    constexpr int c2 = 31;          // twice the centre (15.5, 15.5)
    constexpr int r2 = 30 * 30;     // (2 * radius)^2 with radius 15
    constexpr int edge = 2 * 30 * 2; // about one pixel of (2r)^2 around the rim
    for (std::uint32_t y = 0; y < k_icon_side; ++y) {
        for (std::uint32_t x = 0; x < k_icon_side; ++x) {
            // Doubled coordinates keep the half-pixel centre in whole numbers: pixel 15 gives -1
            // and pixel 16 gives 1.
            int dx = 2 * static_cast<int>(x) - c2;
            int dy = 2 * static_cast<int>(y) - c2;
            int d = dx * dx + dy * dy;
            // Opaque up to 780, clear from 1020, and falling in a straight line between them. In
            // row 15, pixel 30 has d = 29*29 + 1 = 842 and alpha 255 * 178 / 240 = 189, while
            // pixel 31 has d = 962 and alpha 61.
            std::uint8_t alpha = d <= r2 - edge ? 255 : d >= r2 + edge ? 0
                                                   : static_cast<std::uint8_t>(255 * (r2 + edge - d) / (2 * edge));
            auto* p = &px[(y * k_icon_side + x) * 4];
            p[0] = 0x3a;
            p[1] = 0x6f;
            p[2] = 0xf2;
            p[3] = alpha;
        }
    }
    return px;
}

// Computed at compile time, so building the configuration draws nothing.
constexpr auto k_icon = make_icon();

AppConfig build_config() {
    AppConfig c;
    c.product_name = "Orvandelle";
    c.version = QX_PRODUCT_VERSION;  // the project version, set once in CMake
    c.identifier = "io.orvandelle.desktop";
    c.package = PackageInfo{
        .name = "qx-desktop",
        .version = *parse_semver(QX_PRODUCT_VERSION),  // major.minor.patch: checked at configure
        .authors = "",
        .description = "Desktop app shell: windows, tray, hotkeys, IPC commands, wiring engine with UI",
    };
    c.frontend_dist = "../dist";
    c.dev_url = "http://127.0.0.1:5173";

    // Fields left out here and below keep the defaults of WindowConfig. The order of the three
    // windows is fixed by the tests, which read them by index.
    c.windows.push_back(WindowConfig{
        .label = "main",
        .url = "index.html",
        .title = "Orvandelle",
        .width = 1280,
        .height = 800,
        .min_width = 400,
        .min_height = 600,
        .create = false,
        .center = true,
        .hidden_title = true,
        .title_bar_style = TitleBarStyle::Overlay,
        .traffic_light_position = LogicalPoint{20, 22},
        .theme = Theme::Light,
    });
    c.windows.push_back(WindowConfig{
        .label = "overlay",
        .url = "overlay.html",
        .title = "Subtitles",
        .width = 820,
        .height = 220,
        .create = false,
        .focus = false,
        .visible = false,
        .decorations = false,
        .transparent = true,
        .shadow = false,
        .always_on_top = true,
        .visible_on_all_workspaces = true,
        .content_protected = true,
        .skip_taskbar = true,
        .accept_first_mouse = true,
        .theme = Theme::Light,
    });
    // Starts hidden at 1 by 1. The grants below let this label call window:set_size and
    // window:set_position.
    c.windows.push_back(WindowConfig{
        .label = "tray",
        .url = "tray.html",
        .title = "Menu",
        .width = 1,
        .height = 1,
        .create = false,
        .resizable = false,
        .focus = false,
        .visible = false,
        .decorations = false,
        .skip_taskbar = true,
    });

    // There is no script-src here: the asset server appends one with script hashes when it serves
    // a page. It joins it on with "; ", so this text must not end in a semicolon.
    c.csp = fmt::format(
        "default-src 'self'; img-src 'self' data: https://*.{}; style-src 'self' 'unsafe-inline'; "
        "connect-src 'self' ipc: http://ipc.localhost",
        QX_AVATAR_IMAGE_HOST);

    c.plugins.push_back({"deep-link", R"({"desktop":{"schemes":["orvandelle"]}})"});
    // An ordered_json writes its keys in the order given here, where a plain json object would
    // sort them.
    nlohmann::ordered_json updater{{"pubkey", QX_UPDATER_PUBKEY}, {"requireSignedVersion", true}};
    c.plugins.push_back({"updater", qx::json::dump(updater)});

    c.icon = WindowIcon{.width = k_icon_side, .height = k_icon_side, .rgba = k_icon};
    return c;
}

GrantTable build_grants() {
    GrantTable g;
    // These must be the labels used in build_config, spelled the same way. The three windows get
    // equal permissions.
    for (const char* label : {"main", "overlay", "tray"}) {
        for (auto set : {permission_sets::app_default, permission_sets::event_default, permission_sets::image_default,
                         permission_sets::menu_default, permission_sets::path_default,
                         permission_sets::resources_default, permission_sets::tray_default,
                         permission_sets::webview_default, permission_sets::window_default}) {
            g.grant(label, set);
        }
        // Added to the default sets for each label.
        g.grant(label, {"window:hide", "window:set_position", "window:set_size", "window:start_dragging"});
    }
    return g;
}

}  // namespace

// The language makes the first call build the object once even when several threads race to it.
// Callers share one constant object, so the reference may be kept while the program runs.
const AppConfig& product_config() {
    static const AppConfig config = build_config();
    return config;
}

const GrantTable& product_grants() {
    static const GrantTable grants = build_grants();
    return grants;
}

}  // namespace qx::kit
