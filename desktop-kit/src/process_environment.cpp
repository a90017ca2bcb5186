#include "qx/kit/process_environment.hpp"

#include <cstdlib>

#include "qx/kit/gdk_backend.hpp"
#include "qx/started_environment.hpp"

namespace qx::kit {

// A live meeting's page calls the same few functions for every line, and the engine
// compiled ever more of them in its last tier as the meeting went on: at a real meeting's
// pace the web process grew 3 to 5 MiB more over seven minutes with the tier than
// without, and at a sped-up pace its frames, its stop and its transcript pages were no
// faster with it.
void keep_pages_off_the_script_engines_last_tier() {
    const char* chosen = std::getenv(kScriptEngineLastTierOption);
    if (chosen == nullptr || *chosen == '\0') qx::override_environment(kScriptEngineLastTierOption, "0");
}

void prepare_process_environment() {
    choose_gdk_backend();
    keep_pages_off_the_script_engines_last_tier();
}

}  // namespace qx::kit
