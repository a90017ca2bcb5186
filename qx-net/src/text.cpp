#include "text.hpp"

#include <cstdint>

namespace qx::net::detail {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there
// are ill-formed; `skip` is then the length of the maximal ill-formed subpart (at
// least 1), which is replaced by one U+FFFD.
std::size_t sequence_at(std::string_view text, std::size_t i, std::size_t& skip) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    skip = 1;
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= text.size()) {
            skip = k;
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        if (b < lo || b > hi) {
            skip = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t skip = 1;
        const std::size_t n = sequence_at(bytes, i, skip);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += skip;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars, bool& cut) {
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < text.size() && chars < max_chars) {
        std::size_t skip = 1;
        const std::size_t n = sequence_at(text, i, skip);
        i += n == 0 ? skip : n;
        ++chars;
    }
    cut = i < text.size();
    return text.substr(0, i);
}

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
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace qx::net::detail
