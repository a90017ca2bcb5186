/*
 * Turns search text into a LIKE pattern that matches it anywhere, taken literally; missing or
 * blank text gives no pattern.
 */
#include "qx/store/like_pattern.hpp"

#include "qx/unicode.hpp"

namespace qx::store {

std::optional<std::string> like_pattern(std::optional<std::string_view> search) {
    if (!search) return std::nullopt;
    const std::string_view text = unicode::trim(*search);
    if (text.empty()) return std::nullopt;
    std::string out;
    out.reserve(text.size() + 8);
    out.push_back('%');
    for (const char c : text) {
        // The text 50%_a becomes %50\%\_a%.
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

}  // namespace qx::store
