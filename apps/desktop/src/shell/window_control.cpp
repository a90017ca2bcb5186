/*
 * Brings the main window forward, tells whether it can be seen, and feeds that to the engine. The
 * watch task asks main_window_on_screen on the host's loop at a fixed interval and passes each
 * change to its callback; note_main_window_on_screen stores such an answer in the overlay flags
 * and has the engine refresh the overlay.
 */
#include "qx/desktop/shell/window_control.hpp"

#include <nlohmann/json.hpp>

#include "qx/engine/engine.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/sleep.hpp"

namespace qx::desktop {
namespace {
constexpr std::string_view k_target = "qx_desktop_lib::windows";
}  // namespace

void log_window_failure(std::string_view operation, const WindowResult& result) {
    if (result) return;
    const std::string message = std::string(operation) + " failed";
    log::warn(k_target, message, {{"error", log::Display{result.error()}}});
}

// The route is sent as a JSON string, so quotes and backslashes in it are escaped.
std::string route_payload(std::string_view route) { return json::dump(nlohmann::json(std::string(route))); }

void show_main_window(WindowHost& host, const std::optional<std::string>& route) {
    if (!host.has_window(kMainWindow)) return;
    log_window_failure("show main", host.show(kMainWindow));
    log_window_failure("unminimize main", host.unminimize(kMainWindow));
    log_window_failure("focus main", host.focus(kMainWindow));
    if (route) log_window_failure("navigate", host.emit("app:navigate", route_payload(*route)));
}

// Failed queries are not all read alike: an unknown visibility counts as off screen, while an
// unknown minimized or occlusion state does not count against the window.
bool main_window_on_screen(const WindowHost& host) {
    if (!host.has_window(kMainWindow)) return false;
    auto visible = host.is_visible(kMainWindow);
    if (!visible || !*visible) return false;
    auto minimized = host.is_minimized(kMainWindow);
    if (minimized && *minimized) return false;
    auto occlusion = host.occlusion(kMainWindow);
    return !occlusion || *occlusion != Occlusion::NotVisible;
}

void note_main_window_on_screen(engine::Engine& engine, bool on_screen) {
    // The callback returns whether anything changed, so a repeated answer costs no refresh. The
    // refresh waits until the callback is over.
    const bool changed = engine.with_overlay_flags([&](engine::OverlayFlags& flags) {
        if (flags.main_window_on_screen == on_screen) return false;
        // The window coming on screen withdraws a pending overlay request; its leaving does not
        // bring the request back.
        if (on_screen) flags.overlay_requested = false;
        flags.main_window_on_screen = on_screen;
        return true;
    });
    if (!changed) return;
    log::debug(k_target, "main window on screen", {{"on_screen", on_screen}});
    engine.refresh_overlay();
}

boost::asio::awaitable<void> main_window_watch_task(WindowHost& host, rt::RuntimeClock& clock,
                                                    std::function<void(bool)> tell) {
    std::optional<bool> last;
    for (;;) {
        co_await rt::sleep(clock, kMainWindowProbeInterval);
        auto [tx, rx] = rt::Oneshot<bool>::channel();
        auto sender = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
        // The closure refers to the host directly, so the host must outlive it. A refused post
        // ends the task.
        if (!host.post([&host, sender] { (void)sender->send(main_window_on_screen(host)); })) co_return;
        auto answer = co_await rx.recv();
        // No answer is skipped and tried again after the next sleep. As last starts empty, the
        // first answer is told whichever it is.
        if (!answer || answer == last) continue;
        last = answer;
        tell(*answer);
    }
}

}  // namespace qx::desktop
