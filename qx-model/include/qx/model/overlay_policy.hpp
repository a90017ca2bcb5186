/*
 * Converts the overlay choice to its word and back; both functions must spell each word alike, or
 * a written value would not parse again.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx {

// When the subtitle overlay may appear: words "auto", "manual", "never".
enum class OverlayPolicy : std::uint8_t { Auto = 0, Manual = 1, Never = 2 };

[[nodiscard]] constexpr std::string_view overlay_policy_word(OverlayPolicy p) noexcept {
    switch (p) {
        case OverlayPolicy::Auto: return "auto";
        case OverlayPolicy::Manual: return "manual";
        case OverlayPolicy::Never: return "never";
    }
    // Reached only by a value outside the enumerators, such as a cast 3.
    return "auto";
}

// Compares exactly, case included: "Never" gives none, not a default.
[[nodiscard]] constexpr std::optional<OverlayPolicy> parse_overlay_policy(std::string_view w) noexcept {
    if (w == "auto") return OverlayPolicy::Auto;
    if (w == "manual") return OverlayPolicy::Manual;
    if (w == "never") return OverlayPolicy::Never;
    return std::nullopt;
}

}  // namespace qx
