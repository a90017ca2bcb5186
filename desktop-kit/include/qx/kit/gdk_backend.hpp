#pragma once

// Which GDK backend the application's windows (and its web processes, which open their
// own display) use, decided once before GTK starts.
//
// On a Wayland desktop GDK would take its Wayland backend, where the global shortcuts
// (X11 key grabs) and the display-loss watch do not work and a compositor that ends
// takes the process without its quit sequence. Where an X display is named (XWayland),
// the X11 backend is asked for first, through the environment so that the web
// processes follow, with Wayland as the fallback for an X display that cannot be
// reached. A GDK_BACKEND the user set decides (an empty one, with which GDK opens no
// display, counts as none); without an X display GDK chooses. The
// setting is this process's own: programs launched for the user start without it
// (qx/started_environment.hpp).

namespace qx::kit {

// The GDK_BACKEND this process sets for itself where it sets one.
inline constexpr char kPreferredGdkBackends[] = "x11,wayland";

// Sets GDK_BACKEND to kPreferredGdkBackends when it is unset or empty and DISPLAY is not
// empty.
void choose_gdk_backend();

}  // namespace qx::kit
