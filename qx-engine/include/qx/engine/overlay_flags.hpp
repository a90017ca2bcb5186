#pragma once

namespace qx::engine {

// Inputs of the overlay rule besides the settings and the state.
struct OverlayFlags {
    // Written by the shell's main-window watcher.
    bool main_window_on_screen = true;
    // The user's overlay toggle; cleared at session start and when the main window comes on screen.
    bool overlay_requested = false;
    // Set by the alert action that hides the overlay while the screen is shared; cleared at session start.
    bool overlay_suppressed = false;

    friend bool operator==(const OverlayFlags&, const OverlayFlags&) = default;
};

}  // namespace qx::engine
