#pragma once

// A stored meeting as a Markdown document in the user's download folder.

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/app_error.hpp"
#include "qx/model/segment.hpp"
#include "qx/store/meeting_detail.hpp"

namespace qx::desktop {

// The document: title, facts line, recap and action items (with a recap), and the
// bilingual transcript of the final segments, which come in sequence order.
[[nodiscard]] std::string render_meeting_markdown(const store::MeetingDetail& detail,
                                                  const std::vector<Segment>& segments);

// The file-name stem of a title: forbidden and control characters become spaces,
// white space runs become one space, leading and trailing full stops and spaces go,
// at most 120 characters and 246 bytes (a Linux name holds 255 bytes, and " (999).md"
// must still fit) are kept; an empty result is "meeting".
[[nodiscard]] std::string export_file_stem(std::string_view title);

// Looks up an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::optional<std::string> process_env(const char* name);

// The download folder: XDG_DOWNLOAD_DIR from the environment or from the user-dirs
// file of the XDG configuration folder, else "Downloads" under HOME. "store.io" /
// "home folder unknown" when none of them is known.
[[nodiscard]] std::expected<std::filesystem::path, AppError> downloads_folder(const EnvLookup& env = process_env);

// Creates `folder` when missing and writes `document` into a new file "<stem>.md",
// or "<stem> (N).md" for the first free N from 2 to 999, never replacing a file.
// Returns the path written; "store.io" with the system's text on failure, or
// "too many exports with this name" when every name is taken.
[[nodiscard]] std::expected<std::filesystem::path, AppError> write_export_file(const std::filesystem::path& folder,
                                                                              std::string_view stem,
                                                                              std::string_view document);

}  // namespace qx::desktop
