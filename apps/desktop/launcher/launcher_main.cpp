// bin/qx-desktop, the application's launcher. It lives outside the application's own
// folder (installed_layout.hpp), so an update never replaces it: the code that arms the
// watch over a new version's first start (started_version.hpp) has already run on this
// machine, whatever the new version does from its first instruction on. Where the tree
// holds no program but the tree it replaced is kept, it puts that one back as the watch
// would. Otherwise it becomes the application's executable, with the same arguments.
// A launch that waited for another launch's watched start and went on to its instance
// says so to the program, which starts this launcher again should it find that instance
// gone.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "qx/desktop/update/installed_layout.hpp"
#include "qx/desktop/update/self_check.hpp"
#include "qx/desktop/update/started_version.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "qx-desktop: cannot find its own place: %s\n", ec.message().c_str());
        return 127;
    }
    // QX_LAUNCHER_TREE: the application's folder, relative to this launcher's.
    const qx::desktop::InstalledLayout layout{(self.parent_path() / QX_LAUNCHER_TREE).lexically_normal()};
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (!(args.size() == 1 && args[0] == qx::desktop::kSelfCheckFlag)) {
        const auto start = qx::desktop::ThisStart::from_environment();
        bool went_on = false;
        if (auto end = qx::desktop::hand_start_to_waiter(layout, start, args, &went_on)) return *end;
        // The instance it goes to may end before this launch reaches it: the program,
        // once it holds the instance name, asks this launcher again (go_on_as_instance).
        if (went_on) ::setenv(qx::desktop::kAfterWatchedStartVariable, "1", 1);
        if (!start.started_mark && !start.rolled_back_reason) {
            if (auto put_back = qx::desktop::put_back_for_missing_program(layout)) {
                for (const auto& entry : *put_back) {
                    const auto eq = entry.find('=');
                    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
                }
            }
        }
    }
    std::string exe = layout.executable().string();
    std::vector<char*> exec_args{exe.data()};
    for (int i = 1; i < argc; ++i) exec_args.push_back(argv[i]);
    exec_args.push_back(nullptr);
    ::execv(exe.c_str(), exec_args.data());
    std::fprintf(stderr, "qx-desktop: cannot start %s: %s\n", exe.c_str(), std::strerror(errno));
    return 127;
}
