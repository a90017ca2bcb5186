/*
 * Converts transcript segments, with their speakers and glossary hits, to and from JSON. The
 * segment functions build on the speaker and hit functions, both for writing and for reading.
 * Reading is all or nothing: fields fill a local record while the reader holds any error, and that
 * error is returned in place of the record. Text input passes through parse_with first, so a
 * syntax error is reported before any field is looked at.
 */
#include "qx/model/segment.hpp"

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "record_json.hpp"

namespace qx {

namespace md = model_detail;

namespace {

// Keeps the key in the output when the value is absent, by writing null.
template <class T>
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
    if (v) {
        j[key] = *v;
    } else {
        j[key] = nullptr;
    }
}

}  // namespace

// --- Speaker ----------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Speaker& v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    put_optional(j, "label", v.label);
}

std::expected<Speaker, std::string> speaker_from_json(const nlohmann::json& value) {
    json::Reader r(value, "struct Speaker");
    Speaker s;
    s.id = r.get<std::string>("id");
    s.label = r.opt<std::string>("label");
    // The only check for both fields; the local record must not be returned before it.
    if (auto e = r.error()) return std::unexpected(*e);
    return s;
}

// --- GlossaryHit ------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const GlossaryHit& v) {
    j = nlohmann::ordered_json::object();
    j["termId"] = v.term_id;
    j["start"] = v.start;
    j["end"] = v.end;
}

std::expected<GlossaryHit, std::string> glossary_hit_from_json(const nlohmann::json& value) {
    json::Reader r(value, "struct GlossaryHit");
    GlossaryHit h;
    h.term_id = r.get<std::string>("termId");
    h.start = r.get<std::uint32_t>("start");
    h.end = r.get<std::uint32_t>("end");
    if (auto e = r.error()) return std::unexpected(*e);
    return h;
}

// Reads a bare array of hits, as opposed to the glossaryHits field of a segment. Order is kept, []
// gives an empty vector, and the first unreadable hit discards those already read.
std::expected<std::vector<GlossaryHit>, std::string> parse_glossary_hits(std::string_view text) {
    // The return type is spelled out because the returns differ in type (an unexpected and a
    // vector), which a lambda cannot deduce.
    return md::parse_with(text, [](const nlohmann::json& v) -> std::expected<std::vector<GlossaryHit>, std::string> {
        if (!v.is_array()) {
            return std::unexpected(fmt::format("invalid type: {}, expected a sequence", md::describe(v)));
        }
        std::vector<GlossaryHit> hits;
        hits.reserve(v.size());
        for (const auto& el : v) {
            auto h = glossary_hit_from_json(el);
            if (!h) return std::unexpected(std::move(h.error()));
            hits.push_back(std::move(*h));
        }
        return hits;
    });
}

// --- Segment ----------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Segment& v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["stream"] = channel_word(v.stream);
    if (v.speaker) {
        j["speaker"] = *v.speaker;
    } else {
        j["speaker"] = nullptr;
    }
    // A source language without a code (auto) is written as null.
    if (auto code = v.source_lang ? language_code(*v.source_lang) : std::nullopt) {
        j["sourceLang"] = *code;
    } else {
        j["sourceLang"] = nullptr;
    }
    // Unlike sourceLang, a target without a code becomes "" and not null.
    j["targetLang"] = language_code(v.target_lang).value_or("");
    j["sourceText"] = v.source_text;
    j["targetText"] = v.target_text;
    put_optional(j, "polishedTarget", v.polished_target);
    j["stability"] = stability_word(v.stability);
    j["startMs"] = v.start_ms;
    put_optional(j, "endMs", v.end_ms);
    // Created before the loop so that a segment without hits still has an array, which the reader
    // requires.
    auto& hits = j["glossaryHits"] = nlohmann::ordered_json::array();
    for (const auto& h : v.glossary_hits) hits.push_back(h);
    j["spoken"] = v.spoken;
}

std::expected<Segment, std::string> segment_from_json(const nlohmann::json& value) {
    json::Reader r(value, "struct Segment");
    Segment s;
    s.id = r.get<std::string>("id");
    // The lambda fixes the parser and the expected-words text, since get_with passes a reading
    // function nothing but the JSON value.
    s.stream = md::get_with<Channel>(r, "stream", [](const nlohmann::json& v) {
        return md::read_word<Channel>(v, &parse_channel, "one of `them`, `me`");
    });
    // Null gives no speaker, but a speaker object that fails to read fails the segment, with the
    // field name added to the error.
    s.speaker = md::opt_with<Speaker>(r, "speaker", speaker_from_json);
    // Null reads as no language, so a segment written with Language::Auto comes back with
    // source_lang empty.
    s.source_lang = md::opt_with<Language>(r, "sourceLang", md::read_language);
    // En is just a placeholder in the local record when the code cannot be read; the recorded
    // error still rejects the segment below.
    s.target_lang = md::get_with<Language>(r, "targetLang", md::read_language, Language::En);
    s.source_text = r.get<std::string>("sourceText");
    s.target_text = r.get<std::string>("targetText");
    s.polished_target = r.opt<std::string>("polishedTarget");
    s.stability = md::get_with<Stability>(r, "stability", [](const nlohmann::json& v) {
        return md::read_word<Stability>(v, &parse_stability, "one of `partial`, `final`");
    });
    s.start_ms = r.get<std::uint64_t>("startMs");
    s.end_ms = r.opt<std::uint64_t>("endMs");
    s.glossary_hits = md::get_array<GlossaryHit>(r, "glossaryHits", glossary_hit_from_json);
    s.spoken = r.get<bool>("spoken");
    if (auto e = r.error()) return std::unexpected(*e);
    return s;
}

std::string Segment::to_json() const {
    const nlohmann::ordered_json j = *this;
    return json::dump(j);
}

std::expected<Segment, std::string> Segment::parse(std::string_view text) {
    return md::parse_with(text, segment_from_json);
}

}  // namespace qx
