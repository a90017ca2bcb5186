/*
 * Carries out window, monitor and event requests with GTK 3 and GDK on top of the application
 * object app_. Windows are addressed by label: a method that needs the GTK window looks it up for
 * that call and turns an unknown label into an error string. Measurements go out in physical
 * pixels, GDK's logical units times the scale factor, while resizing and moving take GTK's logical
 * units. Calls that need the underlying GdkWindow work only once the window has been realized.
 * Workspace visibility is read straight from X11 properties.
 */
#include "kit_window_host.hpp"

#include <cstdint>
#include <optional>

#include "qx/kit/application.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

namespace qx::desktop {
namespace {

// The unexpected value converts to the return type of whichever method returns it, so one helper
// serves them all.
std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("no window " + std::string(label));
}

// GDK reports geometry in logical units: a monitor of 1920 by 1080 at scale 2 comes out as 3840 by
// 2160. The name keeps its default when GDK knows no model.
DisplayInfo display_info(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    DisplayInfo info{.x = area.x * scale, .y = area.y * scale, .width = area.width * scale,
                     .height = area.height * scale, .scale = scale};
    if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
    return info;
}

// A CARDINAL property of an X window as the window manager keeps it (EWMH); none when
// it is not set.
std::optional<std::uint32_t> cardinal_property(GdkDisplay* display, ::Window window, const char* name) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The window may vanish while it is being queried; without the trap, GDK's X error handler
    // would end the process.
    gdk_x11_display_error_trap_push(display);
    const int status = XGetWindowProperty(x, window, gdk_x11_get_xatom_by_name_for_display(display, name), 0, 1,
                                          False, XA_CARDINAL, &type, &format, &count, &after, &data);
    // The pop stands first so that it runs whatever the status is: each push needs its pop.
    const bool failed = gdk_x11_display_error_trap_pop(display) != 0 || status != Success;
    std::optional<std::uint32_t> value;
    // Xlib hands back format 32 items as unsigned long, 8 bytes each on 64-bit Linux, hence the
    // read through that type before narrowing.
    if (!failed && data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
        value = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
    }
    // Xlib can allocate a buffer even for a property with no items, so it is freed on the failure
    // path too.
    if (data != nullptr) XFree(data);
    return value;
}

// The window manager puts each window on a workspace (_NET_WM_DESKTOP, all of them for
// 0xFFFFFFFF) and shows one workspace at a time (_NET_CURRENT_DESKTOP): a window on
// another one is not on screen. X11 cannot tell more (whether other windows cover it).
Occlusion workspace_occlusion(GdkWindow* window) {
    GdkDisplay* display = gdk_window_get_display(window);
    // The X11 calls below are valid only on an X11 display; under Wayland the answer stays
    // Unknown.
    if (!GDK_IS_X11_DISPLAY(display)) return Occlusion::Unknown;
    const auto desktop = cardinal_property(display, gdk_x11_window_get_xid(window), "_NET_WM_DESKTOP");
    const auto current = cardinal_property(display, gdk_x11_window_get_xid(gdk_screen_get_root_window(
                                                        gdk_window_get_screen(window))),
                                           "_NET_CURRENT_DESKTOP");
    constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
    // A window on desktop 2 while 0 is shown is NotVisible; with both at 1, or either property
    // missing, the result is Unknown, never a claim that it can be seen.
    if (desktop && current && *desktop != kAllDesktops && *desktop != *current) return Occlusion::NotVisible;
    return Occlusion::Unknown;
}

}  // namespace

// Declares `window` in the calling method and returns from that method when the lookup fails. It
// expands to several statements, so it can't be the body of an unbraced if.
#define QX_WINDOW_OR_FAIL(label)                                                 \
    auto* window = static_cast<GtkWindow*>(app_.native_window(label));           \
    if (!window) return no_window(label)

bool KitWindowHost::has_window(std::string_view label) const { return app_.has_window(label); }

WindowResult KitWindowHost::show(std::string_view label) {
    QX_WINDOW_OR_FAIL(label);
    gtk_widget_show(GTK_WIDGET(window));
    return {};
}

WindowResult KitWindowHost::hide(std::string_view label) {
    // Checked first because hide_window's outcome is not looked at here.
    if (!app_.has_window(label)) return no_window(label);
    app_.hide_window(label);
    return {};
}

WindowResult KitWindowHost::unminimize(std::string_view label) {
    QX_WINDOW_OR_FAIL(label);
    gtk_window_deiconify(window);
    return {};
}

WindowResult KitWindowHost::focus(std::string_view label) {
    QX_WINDOW_OR_FAIL(label);
    // Presenting also shows a hidden window, besides raising it and asking for focus.
    gtk_window_present(window);
    return {};
}

// Reads GTK's own show/hide flag: a minimized window, or one on another workspace, still counts as
// visible.
std::expected<bool, std::string> KitWindowHost::is_visible(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
}

std::expected<bool, std::string> KitWindowHost::is_minimized(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // The state lives in the GdkWindow, which exists only after realization, so the caller gets an
    // error rather than a misleading false.
    if (!gdk) return std::unexpected(std::string("window not realized"));
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::expected<Occlusion, std::string> KitWindowHost::occlusion(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return std::unexpected(std::string("window not realized"));
    return workspace_occlusion(gdk);
}

std::expected<double, std::string> KitWindowHost::inner_height(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    int width = 0;
    int height = 0;
    // This size leaves out the window manager's frame; a height of 600 at scale 2 is returned as
    // 1200.
    gtk_window_get_size(window, &width, &height);
    return static_cast<double>(height) * gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

std::expected<PhysicalSize, std::string> KitWindowHost::outer_size(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return std::unexpected(std::string("window not realized"));
    GdkRectangle frame{};
    // Frame extents include the window manager's title bar and borders, unlike the size used by
    // inner_height.
    gdk_window_get_frame_extents(gdk, &frame);
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return PhysicalSize{frame.width * scale, frame.height * scale};
}

std::expected<double, std::string> KitWindowHost::scale_factor(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

WindowResult KitWindowHost::set_size(std::string_view label, double width, double height) {
    QX_WINDOW_OR_FAIL(label);
    // Casting drops the fraction, so 0.5 would become 0, and GTK requires sizes above zero; 800.9
    // becomes 800.
    if (width < 1 || height < 1) return std::unexpected(std::string("size too small"));
    gtk_window_resize(window, static_cast<int>(width), static_cast<int>(height));
    return {};
}

WindowResult KitWindowHost::set_position(std::string_view label, double x, double y) {
    QX_WINDOW_OR_FAIL(label);
    // A request only: the window manager may place the window elsewhere.
    gtk_window_move(window, static_cast<int>(x), static_cast<int>(y));
    return {};
}

std::expected<std::vector<DisplayInfo>, std::string> KitWindowHost::displays() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    std::vector<DisplayInfo> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(display_info(m));
    }
    return out;
}

std::expected<std::optional<DisplayInfo>, std::string> KitWindowHost::current_display(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // An unrealized window is on no monitor yet, which is an empty success; only an unknown label
    // is an error.
    if (!display || !gdk) return std::optional<DisplayInfo>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (!monitor) return std::optional<DisplayInfo>();
    return std::optional(display_info(monitor));
}

std::expected<std::optional<DisplayInfo>, std::string> KitWindowHost::primary_display() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // GDK may have no primary monitor set, so the first one stands in; the result is empty only
    // when there is no monitor to offer.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::optional<DisplayInfo>();
    return std::optional(display_info(monitor));
}

#undef QX_WINDOW_OR_FAIL

WindowResult KitWindowHost::emit(std::string_view event, std::string payload_json) {
    app_.emit_text(event, std::move(payload_json));
    return {};
}

// False means fn was dropped and will not run, so a caller must not wait for it. True says only
// that it was handed to app_.
bool KitWindowHost::post(std::function<void()> fn) {
    if (ended_.load()) return false;
    app_.post(std::move(fn));
    return true;
}

WindowResult KitWindowHost::open_url(const std::string& url) { return app_.open_url(url); }

}  // namespace qx::desktop
