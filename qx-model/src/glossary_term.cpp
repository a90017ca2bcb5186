/*
 * Writes a glossary term as a JSON object in a fixed key order, with null standing for an absent
 * optional so that the key set stays the same.
 */
#include "qx/model/glossary_term.hpp"

#include <nlohmann/json.hpp>

namespace qx {

void to_json(nlohmann::ordered_json& j, const GlossaryTerm& v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["source"] = v.source;
    if (v.target) {
        j["target"] = *v.target;
    } else {
        j["target"] = nullptr;
    }
    j["mode"] = glossary_mode_word(v.mode);
    j["scope"] = glossary_scope_word(v.scope);
    // Language::Auto has no code, so it is written as "" here, not as null.
    j["sourceLang"] = language_code(v.source_lang).value_or("");
    j["targetLang"] = language_code(v.target_lang).value_or("");
    j["hitCount"] = v.hit_count;
    if (v.last_hit) {
        j["lastHitUnixMs"] = *v.last_hit;
    } else {
        j["lastHitUnixMs"] = nullptr;
    }
    j["createdAtUnixMs"] = v.created_at;
}

}  // namespace qx
