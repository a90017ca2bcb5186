/*
 * Finds the folder the application runs from and checks that it is an installed one.
 * of_running_process takes the folder of the executable from of_executable and accepts it only if
 * check_mark finds a manifest there that lists the executable.
 */
#include "qx/desktop/update/installed_layout.hpp"

#include <system_error>

#include "qx/file_stream.hpp"

namespace qx::desktop {

namespace fs = std::filesystem;

std::expected<void, std::string> InstalledLayout::check_mark() const {
    const auto unmarked = [&](const std::string& why) {
        return std::unexpected(tree.string() + " is not an installed application folder (" + why + ")");
    };
    std::error_code ec;
    // symlink_status does not follow links, so a manifest that is a symbolic link is refused, as
    // is a missing one.
    if (!fs::is_regular_file(fs::symlink_status(manifest(), ec))) return unmarked("it has no " + std::string(kManifestName));
    qx::InputFile in(manifest());
    std::string line;
    if (!std::getline(in, line) || line != kManifestHeader) return unmarked(std::string(kManifestName) + " is not a manifest");
    while (std::getline(in, line)) {
        // The whole line must match, so a longer path that merely ends in the executable's name
        // does not count.
        if (line == kExecutableName) return {};
    }
    return unmarked(std::string(kManifestName) + " does not list " + kExecutableName);
}

// Returns an empty string when the file is missing or its first line is blank, so a caller cannot
// tell these apart.
std::string InstalledLayout::version() const {
    qx::InputFile in(version_file());
    std::string line;
    if (!std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::expected<InstalledLayout, std::string> InstalledLayout::of_executable() {
    std::error_code ec;
    // The link leads to the real file, so starting the program through a symbolic link still
    // yields the folder it is installed in.
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot read the executable's path: " + ec.message());
    return InstalledLayout{exe.parent_path()};
}

std::expected<InstalledLayout, std::string> InstalledLayout::of_running_process() {
    auto layout = of_executable();
    if (!layout) return layout;
    if (auto marked = layout->check_mark(); !marked) return std::unexpected(marked.error());
    return layout;
}

}  // namespace qx::desktop
