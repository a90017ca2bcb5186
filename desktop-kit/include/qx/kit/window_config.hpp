#pragma once

// How one window of the application looks and behaves when the kit creates it.
//
// The application describes all its windows up front, in a list of these records
// (see app_config.hpp); the kit creates a window only when asked, from the record
// with that label. Sizes and positions are logical units (points); the kit turns them
// into device pixels with the monitor's scale factor.
//
//     qx::kit::WindowConfig overlay{.label = "overlay", .url = "overlay.html",
//                                   .width = 820, .height = 220, .decorations = false};

#include <optional>
#include <string>

namespace qx::kit {

// How the title bar is drawn. `Overlay` lets the page draw under a see-through bar.
enum class TitleBarStyle { Visible, Transparent, Overlay };

// A forced light or dark appearance; no theme follows the system.
enum class Theme { Light, Dark };

// A point in logical units from the top-left corner.
struct LogicalPoint {
    double x = 0;
    double y = 0;

    friend bool operator==(const LogicalPoint&, const LogicalPoint&) = default;
};

struct WindowConfig {
    std::string label;                 // unique; names the window everywhere (grants, events)
    std::string url = "index.html";    // page of the embedded assets, relative to the app root
    std::string title = "Window";      // native window title
    double width = 800;                // inner size at creation, logical units
    double height = 600;
    std::optional<double> min_width;   // smallest inner size the user may resize to
    std::optional<double> min_height;
    std::optional<double> max_width;   // largest inner size
    std::optional<double> max_height;
    std::optional<double> x;           // position at creation; none lets the kit place it
    std::optional<double> y;
    bool create = true;                // created by the application at start-up
    bool center = false;               // centred on the screen at creation
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;                 // takes keyboard focus at creation
    bool focusable = true;             // may take focus later
    bool visible = true;               // shown at creation
    bool decorations = true;           // native frame and title bar
    bool transparent = false;          // window and page background see-through
    bool shadow = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;    // kept out of screen captures where the platform can
    bool skip_taskbar = false;         // no taskbar or window-switcher entry
    bool accept_first_mouse = false;   // first click on an inactive window reaches the page
    bool hidden_title = false;         // title text not drawn in the title bar
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    std::optional<LogicalPoint> traffic_light_position;  // window buttons, where they can move
    std::optional<Theme> theme;

    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

}  // namespace qx::kit
