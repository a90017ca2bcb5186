#include "qx/kit/process_environment.hpp"

#include <cstdlib>

#include "qx/kit/gdk_backend.hpp"
#include "qx/started_environment.hpp"

namespace qx::kit {

namespace {

// Whether the user gave `name` no value: unset, or empty (which neither GDK nor the
// script engine takes for a choice: GDK opens no display with it, the engine rejects it).
bool unchosen(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
}

}  // namespace

void choose_gdk_backend() {
    if (!unchosen("GDK_BACKEND")) return;
    const char* x_display = std::getenv("DISPLAY");
    if (x_display != nullptr && *x_display != '\0') qx::override_environment("GDK_BACKEND", kPreferredGdkBackends);
}

// A live meeting's page calls the same few functions for every line, and the engine
// compiled ever more of them in its last tier as the meeting went on: at a real meeting's
// pace the web process grew 3 to 5 MiB more over seven minutes with the tier than
// without, and at a sped-up pace its frames, its stop and its transcript pages were no
// faster with it.
void keep_pages_off_the_script_engines_last_tier() {
    if (unchosen(kScriptEngineLastTierOption)) qx::override_environment(kScriptEngineLastTierOption, "0");
}

void prepare_process_environment() {
    choose_gdk_backend();
    keep_pages_off_the_script_engines_last_tier();
}

}  // namespace qx::kit
