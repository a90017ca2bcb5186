#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/channel.hpp"
#include "qx/model/glossary_hit.hpp"
#include "qx/model/language.hpp"
#include "qx/model/speaker.hpp"
#include "qx/model/stability.hpp"

namespace qx {

// One subtitle line. The same record is emitted to the user interface, stored as
// JSON in the local store and read back by the history pages.
//
// JSON: exactly 13 keys, always written, in this order: id, stream, speaker,
// sourceLang, targetLang, sourceText, targetText, polishedTarget, stability,
// startMs, endMs, glossaryHits, spoken. Absent optionals are written as null. On
// read, speaker, sourceLang, polishedTarget and endMs may be missing (read as none);
// every other key is required; unknown keys are ignored.
struct Segment {
    std::string id;                               // "them-1", "me-2", ...
    Channel stream = Channel::Them;
    std::optional<Speaker> speaker;
    std::optional<Language> source_lang;          // never Language::Auto
    Language target_lang = Language::En;
    std::string source_text;
    std::string target_text;
    std::optional<std::string> polished_target;
    Stability stability = Stability::Partial;
    std::uint64_t start_ms = 0;                   // ms from the session's start
    std::optional<std::uint64_t> end_ms;          // ms from the session's start
    std::vector<GlossaryHit> glossary_hits;
    bool spoken = false;

    // The compact JSON text of the record (every key, in order; none as null).
    [[nodiscard]] std::string to_json() const;
    // Reads the record from one JSON document; the error text describes the fault
    // (syntax, trailing characters, a missing, repeated or ill-typed field).
    [[nodiscard]] static std::expected<Segment, std::string> parse(std::string_view text);

    friend bool operator==(const Segment&, const Segment&) = default;
};

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const Segment& value);
[[nodiscard]] std::expected<Segment, std::string> segment_from_json(const nlohmann::json& value);

}  // namespace qx
