#include "qx/model/language.hpp"

namespace qx {

// The enumerators and the code table must agree; checked once here.
static_assert(language_code(Language::Zh) == "zh");
static_assert(language_code(Language::Yue) == "yue");
static_assert(language_code(Language::Fil) == "fil");
static_assert(language_code(Language::Ast) == "ast");
static_assert(language_code(Language::Ceb) == "ceb");
static_assert(language_code(Language::Uk) == "uk");
static_assert(static_cast<int>(Language::Uk) == kLanguageCount - 1);
static_assert(!language_code(Language::Auto).has_value());

}  // namespace qx
