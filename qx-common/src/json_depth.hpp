#pragma once

// The nesting limit shared by the JSON readers (see qx::json::kMaxDepth).

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"

namespace qx::json::detail {

// The JSON library's own parse error for a container nested deeper than kMaxDepth:
// placed, like its syntax errors, at the bracket that opens the first level too deep
// ("parse error at line L, column C: nesting deeper than 256 levels"). `text` must
// hold such a bracket after a prefix the parser has accepted.
[[nodiscard]] nlohmann::detail::parse_error too_deep(std::string_view text);

}  // namespace qx::json::detail
