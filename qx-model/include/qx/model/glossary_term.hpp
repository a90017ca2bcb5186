#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/language.hpp"

namespace qx {

// How a glossary term is applied: words "translate" and "keepOriginal".
enum class GlossaryMode : std::uint8_t { Translate = 0, KeepOriginal = 1 };

// Whose term it is: words "team" and "personal".
enum class GlossaryScope : std::uint8_t { Team = 0, Personal = 1 };

[[nodiscard]] constexpr std::string_view glossary_mode_word(GlossaryMode m) noexcept {
    return m == GlossaryMode::KeepOriginal ? "keepOriginal" : "translate";
}
[[nodiscard]] constexpr std::optional<GlossaryMode> parse_glossary_mode(std::string_view w) noexcept {
    if (w == "translate") return GlossaryMode::Translate;
    if (w == "keepOriginal") return GlossaryMode::KeepOriginal;
    return std::nullopt;
}
[[nodiscard]] constexpr std::string_view glossary_scope_word(GlossaryScope s) noexcept {
    return s == GlossaryScope::Personal ? "personal" : "team";
}
[[nodiscard]] constexpr std::optional<GlossaryScope> parse_glossary_scope(std::string_view w) noexcept {
    if (w == "team") return GlossaryScope::Team;
    if (w == "personal") return GlossaryScope::Personal;
    return std::nullopt;
}

// One glossary term, one row of the glossary table.
// JSON keys in this order: id, source, target (null when absent), mode, scope,
// sourceLang, targetLang, hitCount, lastHitUnixMs (null when absent), createdAtUnixMs.
struct GlossaryTerm {
    std::string id;
    std::string source;                   // trimmed source text to match
    std::optional<std::string> target;    // none for keepOriginal
    GlossaryMode mode = GlossaryMode::Translate;
    GlossaryScope scope = GlossaryScope::Personal;
    Language source_lang = Language::En;
    Language target_lang = Language::Zh;
    std::int64_t hit_count = 0;
    std::optional<std::int64_t> last_hit;  // Unix ms of the last counted hit
    std::int64_t created_at = 0;           // Unix ms

    friend bool operator==(const GlossaryTerm&, const GlossaryTerm&) = default;
};

// The user interface's JSON form (keys above, in that order).
void to_json(nlohmann::ordered_json& j, const GlossaryTerm& value);

}  // namespace qx
