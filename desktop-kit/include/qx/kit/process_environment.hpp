#pragma once

// What the application sets in its own environment for itself and its web processes:
// the GDK backend (gdk_backend.hpp) and the script engine's option that keeps the pages
// off its last optimizing tier. setenv is not safe while other threads may read the
// environment, so a program calls prepare_process_environment() first thing, before it
// starts any thread or any library that starts one (GLib's D-Bus and main-context
// threads, say). kit::Application calls it too, for programs that did not: each variable
// is set once only, and the programs started for the user get every one as it was
// (qx/started_environment.hpp).

namespace qx::kit {

// The script engine reads this option from the environment its process starts with.
inline constexpr char kScriptEngineLastTierOption[] = "JSC_useFTLJIT";

// Sets the pages' script engine off its last optimizing tier ("0") unless the user gave
// the option a value (an empty one counts as none: the engine rejects it).
void keep_pages_off_the_script_engines_last_tier();

// choose_gdk_backend() and keep_pages_off_the_script_engines_last_tier().
void prepare_process_environment();

}  // namespace qx::kit
