#pragma once

// The main window's control: the one routine that brings it forward (optionally on a
// route of the web application), the probe that says whether it is really on screen,
// and the watcher that tells the engine when that changes, because the overlay's
// automatic policy shows the subtitles exactly while the main window is not visible.
//
//     show_main_window(host, "/settings/update");   // show, unminimize, focus, navigate
//     co_spawn(ex, main_window_watch_task(host, clock, [engine](bool on) {
//         note_main_window_on_screen(*engine, on); }), detached);
//
// Failed window operations are logged as "{operation} failed" and never stop the
// remaining steps.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/desktop/shell/window_host.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::engine {
class Engine;
}

namespace qx::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";
// How often the watcher asks whether the main window is on screen.
inline constexpr rt::Duration kMainWindowProbeInterval = std::chrono::milliseconds(500);

// Logs the warning "{operation} failed" with the failure as `error` (target
// qx_desktop_lib::windows) when `result` is a failure.
void log_window_failure(std::string_view operation, const WindowResult& result);

// Shows, unminimizes and focuses "main", then, with a route, broadcasts "app:navigate"
// with the route as a JSON string. Nothing without a main window. Main thread.
void show_main_window(WindowHost& host, const std::optional<std::string>& route);

// The JSON string text of a route (the payload of "app:navigate").
[[nodiscard]] std::string route_payload(std::string_view route);

// Whether "main" exists, is visible, is not minimized and is not reported covered (a
// failed handle or an unknown answer counts as on screen). Main thread.
[[nodiscard]] bool main_window_on_screen(const WindowHost& host);

// Tells the engine whether the main window is on screen: when that differs from what
// it holds, stores it (clearing the user's overlay request when the window comes on
// screen), logs the debug line "main window on screen" with `on_screen` (target
// qx_desktop_lib::windows) and recomputes the overlay after the flags' lock is released.
void note_main_window_on_screen(engine::Engine& engine, bool on_screen);

// Every 500 ms on `clock`, probes the main window on the main thread (posted through
// `host`) and calls `tell` with the answer when it differs from the last one (the first
// answer always). Ends when the probe can no longer be posted.
[[nodiscard]] boost::asio::awaitable<void> main_window_watch_task(WindowHost& host, rt::RuntimeClock& clock,
                                                                  std::function<void(bool)> tell);

}  // namespace qx::desktop
