#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qx {

// A glossary term found in a segment's translation: the span [start, end) in UTF-16
// code units of the searched text (`polishedTarget` when set, else `targetText`).
// JSON: {"termId":..., "start":..., "end":...}, all required.
struct GlossaryHit {
    std::string term_id;
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    friend bool operator==(const GlossaryHit&, const GlossaryHit&) = default;
};

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const GlossaryHit& value);
[[nodiscard]] std::expected<GlossaryHit, std::string> glossary_hit_from_json(const nlohmann::json& value);

// Reads a JSON array of hits from its text (trailing characters are an error).
[[nodiscard]] std::expected<std::vector<GlossaryHit>, std::string> parse_glossary_hits(std::string_view text);

}  // namespace qx
