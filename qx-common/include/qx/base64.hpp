#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::base64 {

// Standard alphabet (A-Z a-z 0-9 + /), padded with '='.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

// Canonical decoding of the standard form: the length is a multiple of 4, padding is
// required, unused trailing bits must be zero, and anything outside the alphabet
// (whitespace, line breaks, '-', '_') is refused. nullopt on any fault.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
[[nodiscard]] std::string encode_url(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode_url(std::string_view bytes);

// Canonical decoding of the URL-safe form without padding: '=' is refused, unused
// trailing bits must be zero, the length may not be 1 more than a multiple of 4.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

}  // namespace qx::base64
