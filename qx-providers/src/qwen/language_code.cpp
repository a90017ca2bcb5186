/*
 * Reads a language tag leniently: trimmed and lowered, it is tried whole, then by the part before
 * the first '-' or '_' ("zh-Hans-CN" gives "zh"), and what still matches nothing becomes Auto.
 */
#include "qx/providers/qwen/language_code.hpp"

#include <string>

#include "qx/unicode.hpp"

namespace qx::providers::qwen {

Language parse_language_code(std::string_view text) {
    std::string code(qx::unicode::trim(text));
    for (char& c : code) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (auto lang = parse_language(code)) {
        return *lang;
    }
    const std::size_t cut = code.find_first_of("-_");
    if (cut != std::string::npos) {
        if (auto lang = parse_language(std::string_view(code).substr(0, cut))) {
            return *lang;
        }
    }
    return Language::Auto;
}

}  // namespace qx::providers::qwen
