#pragma once

#include <string_view>

#include "qx/model/language.hpp"

namespace qx::providers::qwen {

// A language as a speech service names it: white space trimmed, ASCII letters
// lower-cased, then matched against the 60 codes; failing that, the part before the
// first '-' or '_' is matched. Language::Auto stands for unknown.
//
//   parse_language_code("yue-CN");   // Language::Yue
//   parse_language_code(" EN_us ");  // Language::En
//   parse_language_code("klingon");  // Language::Auto
[[nodiscard]] Language parse_language_code(std::string_view text);

}  // namespace qx::providers::qwen
