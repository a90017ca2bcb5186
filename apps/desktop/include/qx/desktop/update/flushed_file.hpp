#pragma once

// Files and folder entries that must be on disk before the updater goes on (its marks and
// records survive a power cut whole, or not at all).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qx::desktop {

// Flushes a folder's entries (names made, renamed or removed in it) to disk; false when
// that failed (errno says why).
bool flush_folder(const std::filesystem::path& folder);

// Writes `text` whole as `file` (created or truncated, never through a link; `mode`) and
// flushes it to disk; why not, when it could not.
[[nodiscard]] std::expected<void, std::string> write_flushed(const std::filesystem::path& file, std::string_view text,
                                                             mode_t mode = 0600);

}  // namespace qx::desktop
