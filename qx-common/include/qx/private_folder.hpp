#pragma once

#include <filesystem>
#include <system_error>

namespace qx {

// Creates `folder` and every missing folder above it, each readable by the user alone
// (mode 0700); `folder` itself, the caller's own, is made so also when it exists already,
// and the folders above it that exist are left as they are. The error when a folder
// cannot be created or something other than a folder is in the way; none when `folder`
// exists afterwards.
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& folder);

}  // namespace qx
