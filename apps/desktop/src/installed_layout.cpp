/*
 * Finds the installation folder by following Linux's /proc/self/exe link: an executable at
 * /opt/app/bin/tool gives /opt/app, and one whose parent folder is not called bin is refused.
 */
#include "qx/desktop/installed_layout.hpp"

#include <system_error>

namespace qx::desktop {

std::expected<InstalledLayout, std::string> InstalledLayout::of_running_process() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot read the executable's path: " + ec.message());
    const auto bin = exe.parent_path();
    if (bin.filename() != "bin") return std::unexpected("the executable is not in a bin folder: " + exe.string());
    return InstalledLayout{bin.parent_path()};
}

}  // namespace qx::desktop
