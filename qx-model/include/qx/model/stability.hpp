#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx {

// Whether a subtitle line may still change: words "partial" and "final".
enum class Stability : std::uint8_t { Partial = 0, Final = 1 };

[[nodiscard]] constexpr std::string_view stability_word(Stability s) noexcept {
    return s == Stability::Final ? "final" : "partial";
}

[[nodiscard]] constexpr std::optional<Stability> parse_stability(std::string_view w) noexcept {
    if (w == "partial") return Stability::Partial;
    if (w == "final") return Stability::Final;
    return std::nullopt;
}

}  // namespace qx
