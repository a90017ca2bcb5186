#pragma once

// Dotted version texts as the shell compares them (the installed plug-in against the
// carried one, an offered update against the running application):
//
//     compare_versions("1.9", "1.10")   == std::strong_ordering::less
//     compare_versions(" 1.2 ", "1.2.0") == std::strong_ordering::equal
//     compare_versions("2.0b", "2.0")   == std::strong_ordering::equal   // "0b" reads as 0
//
// Each text is trimmed and split at every "."; each piece, trimmed, is a number when it
// is an optional "+" and digits that fit 64 bits, else 0. Missing pieces count as 0.

#include <compare>
#include <cstdint>
#include <string_view>

namespace qx::desktop {

// One piece of a dotted version: its number, or 0 when it is not an optional "+" and
// one or more ASCII digits within 64 bits (after trimming white space).
[[nodiscard]] std::uint64_t parse_version_component(std::string_view piece);

// `a` against `b`, piece by piece, by unsigned number.
[[nodiscard]] std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace qx::desktop
