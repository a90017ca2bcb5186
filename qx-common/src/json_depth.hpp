#pragma once

// What the JSON readers share: the nesting limit (see qx::json::kMaxDepth) and what may
// stand around the value.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"

namespace qx::json::detail {

// The JSON library's own parse error for a container nested deeper than kMaxDepth:
// placed, like its syntax errors, at the bracket that opens the first level too deep
// ("parse error at line L, column C: nesting deeper than 256 levels"). `text` must
// hold such a bracket after a prefix the parser has accepted.
[[nodiscard]] nlohmann::detail::parse_error too_deep(std::string_view text);

// Only white space may stand around a value. The JSON library skips a leading byte-order
// mark unasked (one anywhere else is already a syntax error): this is the syntax error
// the readers report for one, at line 1, column 1; none when `text` starts otherwise.
[[nodiscard]] std::optional<nlohmann::detail::parse_error> leading_byte_order_mark(std::string_view text);

// The JSON library also takes a NUL byte for the end of the input, so that whatever
// follows a value's first NUL goes unread. A NUL inside the value already cuts it short
// (a syntax error); for a `text` the library accepted, this is the syntax error the
// readers report for a NUL after the value, at the NUL; none when `text` holds none.
[[nodiscard]] std::optional<nlohmann::detail::parse_error> nul_after_value(std::string_view text);

}  // namespace qx::json::detail
