#pragma once

#include <cstddef>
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

// The longest LIKE pattern the database compares, in bytes (SQLite's default limit);
// a longer one is an error there.
inline constexpr std::size_t kMaxLikePatternBytes = 50'000;

// Whether `pattern` is longer than any text the history holds can contain: a search
// that long matches nothing, and its page is empty.
[[nodiscard]] inline bool matches_nothing(const std::optional<std::string>& pattern) {
    return pattern && pattern->size() > kMaxLikePatternBytes;
}

}  // namespace qx::store
