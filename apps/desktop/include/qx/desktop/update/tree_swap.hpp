#pragma once

// Installing an update package into the application's own folder, the tree
// (installed_layout.hpp). The package is a POSIX ustar archive of the whole tree, its
// manifest included. It is unpacked into a fresh folder beside the tree, checked to hold
// the executable and the manifest, and then exchanged with the tree in one rename, so
// that a crash leaves either the old or the new tree in place, never a mix. The old tree
// is removed afterwards. Nothing outside the tree changes, except the short-lived
// staging folder beside it.
//
// Unpacking accepts folders, regular files and symbolic links whose targets stay inside
// the tree, resolved through the links of the tree. Absolute names, "..", links that
// leave the tree, paths through a link and every other entry kind are refused.
// Permission bits are kept without set-id, sticky and group/other write bits.

#include <expected>
#include <filesystem>
#include <string>

namespace qx::desktop {

// Unpacks `archive` into the existing empty folder `dest`.
[[nodiscard]] std::expected<void, std::string> unpack_ustar(const std::filesystem::path& archive,
                                                           const std::filesystem::path& dest);

// Unpacks `archive` beside `tree` and exchanges the two. `tree` must carry the
// application's mark (InstalledLayout::check_mark), and so must the unpacked package.
// On failure the tree is as it was.
[[nodiscard]] std::expected<void, std::string> install_tree_from(const std::filesystem::path& archive,
                                                                const std::filesystem::path& tree);

}  // namespace qx::desktop
