#pragma once

// Small text helpers of the connectors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::net::detail {

// ASCII lower case.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// A decimal port number (digits only, at most 65535).
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view digits);

// The value of the first field of this name (ASCII case-blind); nullptr when absent.
[[nodiscard]] const std::string* find_field(const std::vector<std::pair<std::string, std::string>>& fields,
                                            std::string_view name);

}  // namespace qx::net::detail
