/*
 * Orders two dotted version strings by splitting each into 64-bit numbers and comparing them left
 * to right, with the shorter list padded by zeros, so 1.10 is above 1.9 and 1.2 equals 1.2.0.
 */
#include "qx/desktop/update/version_compare.hpp"

#include <charconv>
#include <vector>

#include "qx/unicode.hpp"

namespace qx::desktop {

std::uint64_t parse_version_component(std::string_view piece) {
    piece = unicode::trim(piece);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The digits must fill the whole piece: "3-beta" stops at the dash and counts as 0, as does a
    // number too large for 64 bits.
    if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

namespace {

std::vector<std::uint64_t> version_numbers(std::string_view text) {
    text = unicode::trim(text);
    std::vector<std::uint64_t> out;
    for (;;) {
        const auto dot = text.find('.');
        // Without a dot, substr takes all that is left, so even empty text yields one component,
        // 0.
        out.push_back(parse_version_component(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const auto x = version_numbers(a);
    const auto y = version_numbers(b);
    const auto n = std::max(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t l = i < x.size() ? x[i] : 0;
        const std::uint64_t r = i < y.size() ? y[i] : 0;
        if (l != r) return l <=> r;
    }
    return std::strong_ordering::equal;
}

}  // namespace qx::desktop
