#pragma once

// What the shell's window control needs of the windowing toolkit, as one small face:
// windows found by label, their visibility and geometry, the displays, the broadcast
// of named events, the main thread and the URL opener. The application implements it
// over the desktop kit; tests implement it with a recording fake, so that every window
// rule runs without a display.
//
// Geometry: displays report their frame in physical pixels with their scale factor;
// windows are sized and moved in logical units (points).
//
// Threads: emit(), post() and open_url() may be called from any thread; everything
// else only on the main thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::desktop {

// The outcome of one window operation: nothing, or the failure's text.
using WindowResult = std::expected<void, std::string>;

// One display: its frame in physical pixels and its scale factor (physical per logical).
struct DisplayInfo {
    std::optional<std::string> name;  // the model; none for an unnamed display
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct PhysicalSize {
    double width = 0;
    double height = 0;
};

// Answers of the occlusion query.
enum class Occlusion { NotVisible = 0, Visible = 1, Unknown = 2 };

class WindowHost {
public:
    virtual ~WindowHost() = default;

    // Whether a web-view window with this label exists.
    [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
    virtual WindowResult show(std::string_view label) = 0;
    virtual WindowResult hide(std::string_view label) = 0;
    virtual WindowResult unminimize(std::string_view label) = 0;
    virtual WindowResult focus(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_visible(std::string_view label) const = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_minimized(std::string_view label) const = 0;
    // Whether the window is covered; an error when its native handle cannot be had.
    [[nodiscard]] virtual std::expected<Occlusion, std::string> occlusion(std::string_view label) const = 0;

    // The window's inner height and outer size in physical pixels, and its scale factor.
    [[nodiscard]] virtual std::expected<double, std::string> inner_height(std::string_view label) const = 0;
    [[nodiscard]] virtual std::expected<PhysicalSize, std::string> outer_size(std::string_view label) const = 0;
    [[nodiscard]] virtual std::expected<double, std::string> scale_factor(std::string_view label) const = 0;
    // Size and position in logical units.
    virtual WindowResult set_size(std::string_view label, double width, double height) = 0;
    virtual WindowResult set_position(std::string_view label, double x, double y) = 0;

    // Every display, in the toolkit's order; the one the window is on; the primary one.
    [[nodiscard]] virtual std::expected<std::vector<DisplayInfo>, std::string> displays() const = 0;
    [[nodiscard]] virtual std::expected<std::optional<DisplayInfo>, std::string> current_display(
        std::string_view label) const = 0;
    [[nodiscard]] virtual std::expected<std::optional<DisplayInfo>, std::string> primary_display() const = 0;

    // Sends a named event with its payload (compact JSON text) to every window.
    virtual WindowResult emit(std::string_view event, std::string payload_json) = 0;
    // Runs `fn` on the main thread later; false when the event loop has ended.
    virtual bool post(std::function<void()> fn) = 0;
    // Opens the URL with the system's default handler for its scheme.
    virtual WindowResult open_url(const std::string& url) = 0;
};

}  // namespace qx::desktop
