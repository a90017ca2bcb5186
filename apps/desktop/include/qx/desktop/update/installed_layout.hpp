#pragma once

// Where the installed application keeps its parts (what `cmake --install` writes):
//
//     <prefix>/bin/qx-desktop                    the launcher (apps/desktop/launcher/): it
//                                                arms the watch over a new version's first start, then
//                                                becomes the executable below
//     <prefix>/lib/orvandelle/                   the application's own folder (the tree):
//         qx-desktop                             the executable
//         qx-manifest                            the files installed in the tree
//         qx-version                             the version the tree holds (one line)
//         launcher/qx-desktop                    a copy of the launcher, which an update
//                                                puts in place of a bin/qx-desktop that an
//                                                install from before the launcher left as
//                                                a link into the tree
//         lib/                                   its private libraries (its RPATH): the
//                                                simulated platform's clock, sherpa-onnx
//         resources/                             resources
//         resources/install-virtual-mic.sh       the plug-in installer script
//         resources/drivers/QXVirtualMic.driver/ the carried plug-in bundle
//         resources/models/voiceprint.onnx       a speaker model, when a package adds one
//     <prefix>/share/applications/io.orvandelle.desktop.desktop, <prefix>/share/icons/...
//
// An update replaces the tree and nothing else: the prefix may be shared with other
// programs (~/.local, /usr/local), and the user's data, logs and the installed
// virtual-microphone plug-in live elsewhere. The manifest marks a folder as such a tree;
// a folder without it is never replaced, since whatever else shares it is not the
// application's.
//
// The manifest is text: the header line kManifestHeader, then one path per line,
// relative to the tree, of every file installed there.

#include <expected>
#include <filesystem>
#include <string>

namespace qx::desktop {

inline constexpr const char* kExecutableName = "qx-desktop";
inline constexpr const char* kPluginBundleName = "QXVirtualMic.driver";
inline constexpr const char* kDriverInstallerScript = "install-virtual-mic.sh";
inline constexpr const char* kManifestName = "qx-manifest";
inline constexpr const char* kManifestHeader = "# qx-desktop installed files";
inline constexpr const char* kVersionFileName = "qx-version";

struct InstalledLayout {
    std::filesystem::path tree;

    [[nodiscard]] std::filesystem::path executable() const { return tree / kExecutableName; }
    [[nodiscard]] std::filesystem::path manifest() const { return tree / kManifestName; }
    [[nodiscard]] std::filesystem::path resources() const { return tree / "resources"; }
    [[nodiscard]] std::filesystem::path drivers() const { return resources() / "drivers"; }
    [[nodiscard]] std::filesystem::path version_file() const { return tree / kVersionFileName; }
    // The copy of the launcher the tree carries.
    [[nodiscard]] std::filesystem::path carried_launcher() const { return tree / "launcher" / kExecutableName; }
    // Where the launcher goes: <prefix>/bin/qx-desktop for the tree <prefix>/lib/orvandelle.
    [[nodiscard]] std::filesystem::path launcher() const {
        return tree.lexically_normal().parent_path().parent_path() / "bin" / kExecutableName;
    }

    // The version the tree says it holds (the first line of its version file); empty when
    // it has none to read (a tree installed before it carried one).
    [[nodiscard]] std::string version() const;

    // Whether the tree carries the application's mark: a manifest (a regular file, not
    // a link) that starts with the header and lists the executable. Else why not:
    // "<tree> is not an installed application folder (it has no qx-manifest)".
    [[nodiscard]] std::expected<void, std::string> check_mark() const;

    // The tree of the running executable: the folder that holds it, marked or not. An
    // error text when the executable's path cannot be read.
    [[nodiscard]] static std::expected<InstalledLayout, std::string> of_executable();
    // The same, only when the tree carries the mark (an installed application); else
    // why not.
    [[nodiscard]] static std::expected<InstalledLayout, std::string> of_running_process();
};

}  // namespace qx::desktop
