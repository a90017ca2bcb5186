#include "qx/desktop/shell/overlay_placement.hpp"

#include <algorithm>

namespace qx::desktop {

LogicalFrame logical_frame(const DisplayInfo& display) {
    const double scale = display.scale > 0 ? display.scale : 1.0;
    return {display.x / scale, display.y / scale, display.width / scale, display.height / scale};
}

OverlayPlacement bottom_centre(const LogicalFrame& frame, double width, double height) {
    return {.width = width,
            .height = height,
            .x = frame.x + (frame.width - width) / 2,
            .y = frame.y + frame.height - height - kOverlayBottomGap};
}

OverlayPlacement first_overlay_placement(const LogicalFrame& frame, std::optional<double> height) {
    const double w = std::min(frame.width - kOverlaySideMargin, kOverlayMaxWidth);
    return bottom_centre(frame, w, height.value_or(kOverlayDefaultHeight));
}

std::optional<std::size_t> next_display(std::span<const DisplayInfo> displays, const DisplayInfo& current) {
    if (displays.empty()) return std::nullopt;
    // The model alone does not tell two monitors of the same kind apart; with the frame
    // and scale it names one place on the desktop.
    auto it = std::find(displays.begin(), displays.end(), current);
    if (it == displays.end()) return std::nullopt;
    return (static_cast<std::size_t>(it - displays.begin()) + 1) % displays.size();
}

}  // namespace qx::desktop
