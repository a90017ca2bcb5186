#pragma once

// A SHA-256 over a whole bundle folder: every entry's relative path, kind (folder,
// file, symbolic link), a file's executable bit and bytes, and a link's target, taken
// in byte order of the relative paths. Links are recorded, never followed. The build
// records the carried plug-in's digest with the tool qx-bundle-digest; the installer
// refuses a bundle whose digest differs.

#include <expected>
#include <filesystem>
#include <string>

namespace qx::desktop {

// 64 lower-case hexadecimal characters, or why the folder could not be read.
[[nodiscard]] std::expected<std::string, std::string> bundle_digest(const std::filesystem::path& bundle);

}  // namespace qx::desktop
