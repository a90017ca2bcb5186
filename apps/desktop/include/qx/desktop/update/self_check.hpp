#pragma once

// The check mode of the application's executable, and the updater's use of it: before an
// install gives up the running tree, the unpacked tree's own executable is run once from
// its staging folder as
//
//     <staging>/qx-desktop --self-check
//
// with this process's environment less DISPLAY and WAYLAND_DISPLAY and with LD_BIND_NOW=1
// (every symbol of the executable bound before it runs), for at most
// kSelfCheckLimit. In that mode the executable goes through as much of its start-up as
// needs neither the user's data, nor a display, nor the network: the loader has resolved
// its libraries (or it never got to run), every file its manifest lists is there and
// readable, every private library under lib/ loads with all its symbols bound, and the
// application configuration is built. It then writes its version on a line of its own,
// the last one, to standard output and exits 0. Anything else (a loader error, a signal, another version
// than the package's signed one, the time limit) refuses the install.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qx/desktop/update/installed_layout.hpp"
#include "qx/desktop/update/tree_swap.hpp"

namespace qx::desktop {

inline constexpr const char* kSelfCheckFlag = "--self-check";
inline constexpr std::chrono::seconds kSelfCheckLimit{10};

// The files of `layout` that its manifest lists are present and readable, and its private
// libraries (lib/ *.so*) load with every symbol bound; they stay loaded. Else the first
// fault found.
[[nodiscard]] std::expected<void, std::string> check_tree_contents(const InstalledLayout& layout);

// This process's environment without DISPLAY and WAYLAND_DISPLAY.
[[nodiscard]] std::vector<std::string> environment_without_display();

// Runs the check mode of the executable in `staged` (see above), logging what it wrote.
// Blocking. Why the tree cannot start, when it cannot: a loader error, an exit other than
// status 0, a crash signal or another version would come again; a signal from outside
// (ended_from_outside), the time limit or a failure to start it may pass on a later try.
[[nodiscard]] std::expected<void, StartRefusal> check_staged_tree_starts(
    const std::filesystem::path& staged, std::string_view signed_version,
    std::chrono::milliseconds limit = kSelfCheckLimit);

}  // namespace qx::desktop
