#pragma once

// The end of the X display: its server ended (a logout on a desktop that ends the X
// server, an Xvfb that is stopped) or the connection broke. Xlib then calls the
// process's I/O error handler, which GDK sets to end the process at once, before any
// quit sequence could run. While a DisplayLossWatch lives, that handler hands over to
// `on_lost` instead, once, on the thread that met the broken connection.
//
//     DisplayLossWatch watch([&] { finish_without_the_display(); ::_exit(0); });
//
// `on_lost` runs inside Xlib's error path: it must not use the toolkit (every call on
// the display fails or waits) and must not return; the process ends in it. A second
// thread that meets the broken connection meanwhile waits there for the process to end.
// Without an X display (another GDK backend) the watch does nothing.

#include <functional>

namespace qx::kit::detail {

class DisplayLossWatch {
public:
    explicit DisplayLossWatch(std::function<void()> on_lost);
    ~DisplayLossWatch();
    DisplayLossWatch(const DisplayLossWatch&) = delete;
    DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;
};

}  // namespace qx::kit::detail
