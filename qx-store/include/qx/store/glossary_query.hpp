#pragma once

#include <optional>
#include <string>

#include "qx/model/glossary_term.hpp"
#include "qx/model/language.hpp"

namespace qx::store {

// The filter of a glossary listing (the list_glossary command's keys scope, search,
// sourceLang, targetLang). Nothing set lists every term.
struct GlossaryQuery {
    std::optional<GlossaryScope> scope;
    // Matched, trimmed and lower-cased, against "<source> <target>" lower-cased.
    std::optional<std::string> search;
    std::optional<Language> source_lang;
    std::optional<Language> target_lang;
};

}  // namespace qx::store
