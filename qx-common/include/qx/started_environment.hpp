#pragma once

// The environment the process was started with, for the programs it starts on the
// user's behalf (the browser for a link, an updated version of itself). A variable the
// process sets for itself and its helpers (GDK_BACKEND, say, for its web processes) is
// set through `override_environment`, which notes what it was before; the programs
// launched for the user get `started_environment`, with every such variable as it was.
//
//     qx::override_environment("GDK_BACKEND", "x11,wayland");
//     execve(program, argv, as_envp(qx::started_environment()));  // without it again
//
// Overrides are made at start-up, before other threads run (setenv is not thread-safe).

#include <string>
#include <vector>

namespace qx {

// Sets `name` to `value` in this process's environment; the value it had before the
// first override of `name` (or that it was unset) is kept for started_environment.
void override_environment(const char* name, const char* value);

// This process's environment as "NAME=value" entries, with each overridden variable
// back at its value from before its first override (left out where it was unset then).
[[nodiscard]] std::vector<std::string> started_environment();

}  // namespace qx
