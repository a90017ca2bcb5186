#pragma once

// The window host over the desktop kit: windows by label through the kit, geometry,
// minimized state and displays through GTK/GDK on the kit's native windows.
//
// X11 has no occlusion report: a window on a workspace other than the one shown
// answers Occlusion::NotVisible (from the window manager's _NET_WM_DESKTOP and
// _NET_CURRENT_DESKTOP), any other one Occlusion::Unknown (counted as on screen). Once
// the event loop has ended, post() refuses new work.

#include <atomic>

#include "qx/desktop/shell/window_host.hpp"

namespace qx::kit {
class Application;
}

namespace qx::desktop {

class KitWindowHost final : public WindowHost {
public:
    // `app` must outlive the host's use on the main thread.
    explicit KitWindowHost(kit::Application& app) : app_(app) {}

    // Called when the event loop ends: post() then refuses.
    void loop_ended() { ended_.store(true); }

    bool has_window(std::string_view label) const override;
    WindowResult show(std::string_view label) override;
    WindowResult hide(std::string_view label) override;
    WindowResult unminimize(std::string_view label) override;
    WindowResult focus(std::string_view label) override;
    std::expected<bool, std::string> is_visible(std::string_view label) const override;
    std::expected<bool, std::string> is_minimized(std::string_view label) const override;
    std::expected<Occlusion, std::string> occlusion(std::string_view label) const override;
    std::expected<double, std::string> inner_height(std::string_view label) const override;
    std::expected<PhysicalSize, std::string> outer_size(std::string_view label) const override;
    std::expected<double, std::string> scale_factor(std::string_view label) const override;
    WindowResult set_size(std::string_view label, double width, double height) override;
    WindowResult set_position(std::string_view label, double x, double y) override;
    std::expected<std::vector<DisplayInfo>, std::string> displays() const override;
    std::expected<std::optional<DisplayInfo>, std::string> current_display(std::string_view label) const override;
    std::expected<std::optional<DisplayInfo>, std::string> primary_display() const override;
    WindowResult emit(std::string_view event, std::string payload_json) override;
    bool post(std::function<void()> fn) override;
    WindowResult open_url(const std::string& url) override;

private:
    kit::Application& app_;
    std::atomic<bool> ended_{false};
};

}  // namespace qx::desktop
