#include "kit_window_host.hpp"

#include <gtk/gtk.h>

#include "qx/kit/application.hpp"

namespace qx::desktop {
namespace {

std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("no window " + std::string(label));
}

DisplayInfo display_info(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    DisplayInfo info{.x = area.x * scale, .y = area.y * scale, .width = area.width * scale,
                     .height = area.height * scale, .scale = scale};
    if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
    return info;
}

}  // namespace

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
    gtk_window_present(window);
    return {};
}

std::expected<bool, std::string> KitWindowHost::is_visible(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
}

std::expected<bool, std::string> KitWindowHost::is_minimized(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return std::unexpected(std::string("window not realized"));
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::expected<Occlusion, std::string> KitWindowHost::occlusion(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    return Occlusion::Unknown;
}

std::expected<double, std::string> KitWindowHost::inner_height(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return static_cast<double>(height) * gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

std::expected<PhysicalSize, std::string> KitWindowHost::outer_size(std::string_view label) const {
    QX_WINDOW_OR_FAIL(label);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return std::unexpected(std::string("window not realized"));
    GdkRectangle frame{};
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
    if (width < 1 || height < 1) return std::unexpected(std::string("size too small"));
    gtk_window_resize(window, static_cast<int>(width), static_cast<int>(height));
    return {};
}

WindowResult KitWindowHost::set_position(std::string_view label, double x, double y) {
    QX_WINDOW_OR_FAIL(label);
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
    if (!display || !gdk) return std::optional<DisplayInfo>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (!monitor) return std::optional<DisplayInfo>();
    return std::optional(display_info(monitor));
}

std::expected<std::optional<DisplayInfo>, std::string> KitWindowHost::primary_display() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::optional<DisplayInfo>();
    return std::optional(display_info(monitor));
}

#undef QX_WINDOW_OR_FAIL

WindowResult KitWindowHost::emit(std::string_view event, std::string payload_json) {
    app_.emit_text(event, std::move(payload_json));
    return {};
}

bool KitWindowHost::post(std::function<void()> fn) {
    if (ended_.load()) return false;
    app_.post(std::move(fn));
    return true;
}

WindowResult KitWindowHost::open_url(const std::string& url) { return app_.open_url(url); }

}  // namespace qx::desktop
