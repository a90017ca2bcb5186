#pragma once

// Where the installed application keeps its parts, below one prefix (what
// `cmake --install` writes, and what an update package unpacks to):
//
//     <prefix>/bin/qx-desktop                                  the application
//     <prefix>/lib/...                                         its private libraries
//     <prefix>/share/orvandelle/                               resources
//     <prefix>/share/orvandelle/install-virtual-mic.sh         the plug-in installer script
//     <prefix>/share/orvandelle/drivers/QXVirtualMic.driver/   the carried plug-in bundle
//
// An update swaps the whole prefix for the package's tree, so every path here moves
// together.

#include <expected>
#include <filesystem>
#include <string>

namespace qx::desktop {

inline constexpr const char* kExecutableName = "qx-desktop";
inline constexpr const char* kPluginBundleName = "QXVirtualMic.driver";
inline constexpr const char* kDriverInstallerScript = "install-virtual-mic.sh";

struct InstalledLayout {
    std::filesystem::path prefix;

    [[nodiscard]] std::filesystem::path executable() const { return prefix / "bin" / kExecutableName; }
    [[nodiscard]] std::filesystem::path resources() const { return prefix / "share" / "orvandelle"; }
    [[nodiscard]] std::filesystem::path drivers() const { return resources() / "drivers"; }

    // The layout of the running executable: the prefix is the folder above the
    // executable's "bin" folder. An error text when the executable's path cannot be read
    // or it does not sit in a "bin" folder.
    [[nodiscard]] static std::expected<InstalledLayout, std::string> of_running_process();
};

}  // namespace qx::desktop
