/*
 * Locale-independent helpers for matching header names without regard to ASCII case and for
 * reading port numbers.
 */
#include "text.hpp"

#include <cstdint>

#include "qx/unicode.hpp"

namespace qx::net::detail {
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so value never exceeds 655359 and cannot overflow however
        // long the input is. Leading zeros are accepted: "0080" gives 80.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

const std::string* find_field(const std::vector<std::pair<std::string, std::string>>& fields,
                              std::string_view name) {
    const std::string key = ascii_lower(name);
    for (const auto& [n, v] : fields) {
        // The pointer refers into the caller's vector and is valid only while that stays
        // unchanged.
        if (ascii_lower(n) == key) return &v;
    }
    return nullptr;
}

}  // namespace qx::net::detail
