#include "qx/kit/gdk_backend.hpp"

#include <cstdlib>

#include "qx/started_environment.hpp"

namespace qx::kit {

void choose_gdk_backend() {
    // An empty GDK_BACKEND is no choice: GDK opens no display with it.
    const char* chosen = std::getenv("GDK_BACKEND");
    if (chosen != nullptr && *chosen != '\0') return;
    const char* x_display = std::getenv("DISPLAY");
    if (x_display != nullptr && *x_display != '\0') qx::override_environment("GDK_BACKEND", kPreferredGdkBackends);
}

}  // namespace qx::kit
