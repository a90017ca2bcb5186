#pragma once

// Installing an update package into the application's prefix. The package is a POSIX
// ustar archive of the whole installed tree (installed_layout.hpp). It is unpacked into
// a fresh folder beside the prefix, checked to hold the application executable, and
// then exchanged with the prefix in one rename, so that a crash leaves either the old
// or the new tree in place, never a mix. The old tree is removed afterwards.
//
// Unpacking accepts folders, regular files and symbolic links whose targets stay inside
// the tree. Absolute names, "..", links that leave the tree, paths through a link and
// every other entry kind are refused. Permission bits are kept without set-id, sticky
// and group/other write bits.

#include <expected>
#include <filesystem>
#include <string>

namespace qx::desktop {

// Unpacks `archive` into the existing empty folder `dest`.
[[nodiscard]] std::expected<void, std::string> unpack_ustar(const std::filesystem::path& archive,
                                                           const std::filesystem::path& dest);

// Unpacks `archive` beside `prefix` and exchanges the two trees. `prefix` need not
// exist yet (a first install). On failure the prefix is as it was.
[[nodiscard]] std::expected<void, std::string> install_prefix_from(const std::filesystem::path& archive,
                                                                  const std::filesystem::path& prefix);

}  // namespace qx::desktop
