#pragma once

#include <optional>
#include <string>

#include "qx/model/glossary_term.hpp"
#include "qx/model/language.hpp"

namespace qx::store {

// A term to create (no id) or update (the id of an existing term), as the
// upsert_glossary_term command receives it (keys id, source, target, mode, scope,
// sourceLang, targetLang).
struct GlossaryTermInput {
    std::optional<std::string> id;
    std::string source;
    std::optional<std::string> target;   // ignored for keepOriginal
    GlossaryMode mode = GlossaryMode::Translate;
    GlossaryScope scope = GlossaryScope::Personal;
    Language source_lang = Language::En;
    Language target_lang = Language::Zh;
};

}  // namespace qx::store
