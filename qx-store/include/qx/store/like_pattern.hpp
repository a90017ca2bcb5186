#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx::store {

// Turns a history search text into a LIKE pattern for use with ESCAPE '\': the text
// trimmed of Unicode White_Space, each '%', '_' and '\' preceded by a backslash, and
// wrapped in '%'. No pattern (no filter) when the text is absent or blank.
//
//   like_pattern("  50%_off ")  ->  "%50\%\_off%"
//   like_pattern(" \t")         ->  std::nullopt
[[nodiscard]] std::optional<std::string> like_pattern(std::optional<std::string_view> search);

}  // namespace qx::store
