#pragma once

// Where the subtitle overlay goes on a display: centred horizontally, 96 points above
// the display's bottom edge, at most 820 points wide and 24 points narrower than the
// display on each side when the display is small. Pure arithmetic in logical units.
//
//     auto frame = logical_frame({.width = 2880, .height = 1800, .scale = 2});  // 1440 x 900
//     auto p = first_overlay_placement(frame, 220);   // 820 x 220 at (310, 584)

#include <cstddef>
#include <optional>
#include <span>

#include "qx/desktop/shell/window_host.hpp"

namespace qx::desktop {

inline constexpr double kOverlayMaxWidth = 820;      // points
inline constexpr double kOverlayDefaultHeight = 220; // points, when the window's height cannot be read
inline constexpr double kOverlaySideMargin = 48;     // points, both sides together
inline constexpr double kOverlayBottomGap = 96;      // points between overlay and display bottom

// A display's frame in logical units.
struct LogicalFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const LogicalFrame&, const LogicalFrame&) = default;
};

struct OverlayPlacement {
    double width = 0;
    double height = 0;
    double x = 0;
    double y = 0;

    friend bool operator==(const OverlayPlacement&, const OverlayPlacement&) = default;
};

// The display's physical frame divided by its scale factor (a factor that is not
// positive counts as 1).
[[nodiscard]] LogicalFrame logical_frame(const DisplayInfo& display);

// The position that centres a window of (width, height) horizontally on the frame with
// kOverlayBottomGap below it.
[[nodiscard]] OverlayPlacement bottom_centre(const LogicalFrame& frame, double width, double height);

// The first placement: width min(W - 48, 820); the given height (the default when none).
[[nodiscard]] OverlayPlacement first_overlay_placement(const LogicalFrame& frame, std::optional<double> height);

// The display after `current` in `displays` (wrapping to the first): `current` is found
// as the first entry with its name, frame and scale, so that two monitors of the same
// model are told apart by where they are. None when the list is empty or `current` is
// not in it.
[[nodiscard]] std::optional<std::size_t> next_display(std::span<const DisplayInfo> displays,
                                                      const DisplayInfo& current);

}  // namespace qx::desktop
