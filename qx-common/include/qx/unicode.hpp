#pragma once

// Unicode helpers on UTF-8 text (ICU underneath). Functions that return text replace
// each ill-formed sequence of their input with U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qx::unicode {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
[[nodiscard]] bool is_well_formed(std::string_view text);

// The text with each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
[[nodiscard]] std::string to_well_formed(std::string_view text);

// Full lower-casing with the root locale: "İ" becomes "i̇" (one scalar value becomes
// two), "ẞ" "ß"; the length may change.
[[nodiscard]] std::string to_lower(std::string_view text);

// The text without leading and trailing White_Space characters (a view into text).
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

// Whether the scalar value has the White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Whether the scalar value has the Alphabetic / the Uppercase property.
[[nodiscard]] bool is_alphabetic(char32_t c);
[[nodiscard]] bool is_uppercase(char32_t c);

// The scalar value that starts at byte `pos` of the text (pos < text.size()), moving pos
// past it; an ill-formed sequence gives U+FFFD and moves pos past its maximal subpart.
[[nodiscard]] char32_t next_scalar(std::string_view text, std::size_t& pos);

// The first `max_chars` scalar values of the text (a view into it); `cut` tells whether
// anything was left out.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t max_chars, bool& cut);

// The number of Unicode scalar values (each ill-formed sequence counts as one).
[[nodiscard]] std::size_t count_scalars(std::string_view text);

// The length in UTF-16 code units (each ill-formed sequence counts as one).
[[nodiscard]] std::size_t utf16_length(std::string_view text);

// The UTF-16 code-unit offset of a UTF-8 byte offset; nullopt when the byte offset is
// past the end or inside a character.
[[nodiscard]] std::optional<std::size_t> utf8_to_utf16_offset(std::string_view text, std::size_t byte_offset);

// The UTF-8 byte offset of a UTF-16 code-unit offset; nullopt when the offset is past
// the end or between the two halves of a surrogate pair.
[[nodiscard]] std::optional<std::size_t> utf16_to_utf8_offset(std::string_view text, std::size_t utf16_offset);

}  // namespace qx::unicode
