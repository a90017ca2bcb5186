#include "gtk/display_loss.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace qx::kit::detail {
namespace {

// The handler Xlib calls is process-wide; it reaches the live watch's callback here.
std::mutex g_mutex;
std::function<void()>* g_on_lost = nullptr;  // guarded by g_mutex
const DisplayLossWatch* g_owner = nullptr;   // the watch g_on_lost belongs to; guarded by g_mutex
std::atomic<bool> g_lost{false};

int on_io_error(Display*) {
    if (g_lost.exchange(true)) {
        // Another thread is already ending the process.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::function<void()> on_lost;
    {
        std::lock_guard lock(g_mutex);
        if (g_on_lost != nullptr) on_lost = *g_on_lost;
    }
    if (on_lost) on_lost();
    // Without a watch (or should the callback return), the toolkit's own ending.
    ::_exit(1);
}

}  // namespace

DisplayLossWatch::DisplayLossWatch(std::function<void()> on_lost) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
    std::lock_guard lock(g_mutex);
    delete g_on_lost;
    g_on_lost = new std::function<void()>(std::move(on_lost));
    g_owner = this;
    // Replaces GDK's handler, which ends the process; set after the display is open, so
    // that the toolkit's own set-up does not put its handler back.
    XSetIOErrorHandler(&on_io_error);
}

DisplayLossWatch::~DisplayLossWatch() {
    // A newer watch (a second application made before this one went) keeps its own.
    std::lock_guard lock(g_mutex);
    if (g_owner != this) return;
    delete std::exchange(g_on_lost, nullptr);
    g_owner = nullptr;
}

}  // namespace qx::kit::detail
