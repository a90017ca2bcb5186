#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx {

// The service region that the choice of translation services follows: words
// "auto", "global", "china".
enum class Region : std::uint8_t { Auto = 0, Global = 1, China = 2 };

[[nodiscard]] constexpr std::string_view region_word(Region r) noexcept {
    switch (r) {
        case Region::Auto: return "auto";
        case Region::Global: return "global";
        case Region::China: return "china";
    }
    return "auto";
}

[[nodiscard]] constexpr std::optional<Region> parse_region(std::string_view w) noexcept {
    if (w == "auto") return Region::Auto;
    if (w == "global") return Region::Global;
    if (w == "china") return Region::China;
    return std::nullopt;
}

}  // namespace qx
