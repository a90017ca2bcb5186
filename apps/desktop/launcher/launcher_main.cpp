// bin/qx-desktop, the application's launcher. It lives outside the application's own
// folder (installed_layout.hpp), so an update never replaces it: the code that arms the
// watch over a new version's first start (started_version.hpp) has already run on this
// machine, whatever the new version does from its first instruction on. Otherwise it
// becomes the application's executable, with the same arguments.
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
    if (!(args.size() == 1 && args[0] == qx::desktop::kSelfCheckFlag) &&
        qx::desktop::hand_start_to_waiter(layout, qx::desktop::ThisStart::from_environment(),
                                          qx::desktop::unproven_version_of(layout.tree), args)) {
        return 0;
    }
    std::string exe = layout.executable().string();
    std::vector<char*> exec_args{exe.data()};
    for (int i = 1; i < argc; ++i) exec_args.push_back(argv[i]);
    exec_args.push_back(nullptr);
    ::execv(exe.c_str(), exec_args.data());
    std::fprintf(stderr, "qx-desktop: cannot start %s: %s\n", exe.c_str(), std::strerror(errno));
    return 127;
}
