/*
 * Reads a summary's JSON document into typed decisions, questions, action items and chapters,
 * builds a recap from it, and writes the typed values as JSON. The readers take loose input: an
 * entry of the wrong type or without usable text is skipped, and an unusable optional field is
 * left unset. Owners and askers are resolved through the map that speaker_names builds, so that
 * map has to exist before those readers run. A line reference such as "L12" counts only when the
 * caller's line map knows its number.
 */
#include "qx/store/summary_document.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "qx/store/speaker_key.hpp"
#include "qx/unicode.hpp"

namespace qx::store {

namespace {

// The member `key` of an object, or null when the value is not an object or lacks it.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    // The pointer is into `obj` and lasts no longer than it. A key that is present with a JSON
    // null gives a pointer to that null, not a null pointer.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> member_text(const nlohmann::json& obj, const char* key) {
    const auto* v = member(obj, key);
    return v != nullptr ? summary_text(*v) : std::nullopt;
}

const nlohmann::json& empty_json() {
    // Passed where a member is missing: summary_texts needs a reference, and a JSON null is not an
    // array, so it yields an empty list. Being static, it outlives the call.
    static const nlohmann::json kNull;
    return kNull;
}

// The key a speaker is named under: "them" for "unknown", else its first 16 characters.
std::string name_key(std::string_view key) {
    // The SQL speaker key calls a segment without a speaker "unknown", while speaker_key calls it
    // "them"; folding the two lets a name stored under one be found by the other.
    if (key == "unknown") return "them";
    return std::string(first_chars(key, 16));
}

}  // namespace

std::optional<std::string> summary_text(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    // get_ref throws on another type, so the string check above has to come first.
    const std::string_view t = unicode::trim(value.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<std::string> summary_texts(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& el : value) {
        // An element may be a plain string or an object with a "text" member. One that gives no
        // text is dropped, so positions in the result can differ from those in the array.
        auto t = el.is_object() ? member_text(el, "text") : summary_text(el);
        if (t) out.push_back(std::move(*t));
    }
    return out;
}

std::optional<std::string> action_text(const nlohmann::json& element) {
    // A blank or non-string "task" counts as missing, so "text" is still tried.
    if (auto t = member_text(element, "task")) return t;
    return member_text(element, "text");
}

std::optional<std::string> action_due(const nlohmann::json& element) {
    // The order is the precedence: the first key with usable text wins.
    for (const char* key : {"due_text", "due_date", "due"}) {
        if (auto t = member_text(element, key)) return t;
    }
    return std::nullopt;
}

// Both read_action_items and recap_from_summary take their items from here, so the same document
// gives both the same items in the same order; the recap index relies on that. The pointers refer
// into `document`, which must outlive them.
std::vector<const nlohmann::json*> summary_action_items(const nlohmann::json& document) {
    std::vector<const nlohmann::json*> out;
    const auto* items = member(document, "action_items");
    if (items == nullptr || !items->is_array()) return out;
    for (const auto& el : *items) {
        if (el.is_object() && action_text(el)) out.push_back(&el);
    }
    return out;
}

// Takes an "L", an optional plus sign and decimal digits: "L12" and "L+12" both give 12, while
// "L", "l12" and "L-1" give nothing.
std::optional<std::uint32_t> parse_line_ref(std::string_view text) {
    if (text.size() < 2 || text.front() != 'L') return std::nullopt;
    std::string_view digits = text.substr(1);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // Refuses a second sign, inner spaces and trailing text before the conversion.
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number above 4294967295 does not fit and ends here: "L4294967296" gives nothing instead of
    // wrapping to 0.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::vector<std::uint32_t> line_refs(const nlohmann::json& element) {
    std::vector<std::uint32_t> out;
    const auto* lines = member(element, "lines");
    if (lines == nullptr || !lines->is_array()) return out;
    for (const auto& v : *lines) {
        if (!v.is_string()) continue;
        // The text is not trimmed here, so " L3" is passed over, unlike in start_line_ref.
        if (auto n = parse_line_ref(v.get_ref<const std::string&>())) out.push_back(*n);
    }
    return out;
}

std::optional<std::uint32_t> start_line_ref(const nlohmann::json& chapter) {
    const auto* v = member(chapter, "start_line");
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return parse_line_ref(unicode::trim(v->get_ref<const std::string&>()));
}

std::optional<LineRef> first_known_line(const nlohmann::json& element, const LineMap& lines) {
    for (const auto n : line_refs(element)) {
        if (auto it = lines.find(n); it != lines.end()) return LineRef{n, it->second};
    }
    return std::nullopt;
}

SpeakerNames speaker_names(const std::vector<SpeakerEntry>& speakers, const nlohmann::json& document) {
    SpeakerNames names;
    for (const auto& s : speakers) {
        if (!s.label) continue;
        const std::string_view label = unicode::trim(*s.label);
        // Keys that agree in their first 16 characters share one entry, and the later label
        // replaces the earlier one.
        if (!label.empty()) names[name_key(s.key)] = std::string(label);
    }
    // Hints name only the speakers that no segment label named.
    const auto* hints = member(document, "speaker_hints");
    if (hints != nullptr && hints->is_array()) {
        for (const auto& h : *hints) {
            auto key = member_text(h, "key");
            auto name = member_text(h, "name");
            // try_emplace leaves an existing entry alone, so a label outranks a hint, and the
            // first of two hints for one speaker stays.
            if (key && name) names.try_emplace(name_key(*key), std::move(*name));
        }
    }
    return names;
}

SpeakerRef resolve_speaker(const SpeakerNames& names, std::string_view reference) {
    if (reference == "me") return SpeakerRef{"me", true, std::nullopt};
    // The reference keeps its full text as the key; only the lookup below shortens it. Without a
    // known name the speaker is still returned, with the name unset.
    SpeakerRef ref{std::string(reference), false, std::nullopt};
    if (auto it = names.find(name_key(reference)); it != names.end()) ref.name = it->second;
    return ref;
}

std::vector<SummaryDecision> read_decisions(const nlohmann::json& decisions, const LineMap& lines) {
    std::vector<SummaryDecision> out;
    if (!decisions.is_array()) return out;
    for (const auto& el : decisions) {
        if (!el.is_object()) continue;
        auto text = member_text(el, "text");
        if (!text) continue;
        // A missing, non-string or unrecognised status reads as agreed. The comparison is exact,
        // so "Open" is agreed as well.
        DecisionStatus status = DecisionStatus::Agreed;
        if (const auto* s = member(el, "status"); s != nullptr && s->is_string()) {
            if (*s == "disagreed") status = DecisionStatus::Disagreed;
            if (*s == "open") status = DecisionStatus::Open;
        }
        out.push_back(SummaryDecision{std::move(*text), status, first_known_line(el, lines)});
    }
    return out;
}

std::vector<SummaryQuestion> read_questions(const nlohmann::json& questions, const SpeakerNames& names,
                                            const LineMap& lines) {
    std::vector<SummaryQuestion> out;
    if (!questions.is_array()) return out;
    for (const auto& el : questions) {
        if (!el.is_object()) continue;
        auto text = member_text(el, "text");
        if (!text) continue;
        std::optional<SpeakerRef> asked_by;
        // Without usable "asked_by" text the question is kept and its asker stays unset.
        if (auto who = member_text(el, "asked_by")) asked_by = resolve_speaker(names, *who);
        out.push_back(SummaryQuestion{std::move(*text), std::move(asked_by), first_known_line(el, lines)});
    }
    return out;
}

std::vector<SummaryActionItem> read_action_items(const nlohmann::json& document,
                                                 const std::optional<MeetingRecap>& recap, const SpeakerNames& names,
                                                 const LineMap& lines) {
    std::vector<SummaryActionItem> out;
    const auto elements = summary_action_items(document);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto& el = *elements[i];
        SummaryActionItem item;
        // summary_action_items keeps only elements that have an action text, so the optional holds
        // a value here.
        item.task = *action_text(el);
        if (auto owner = member_text(el, "owner")) item.owner = resolve_speaker(names, *owner);
        item.due = action_due(el);
        item.line = first_known_line(el, lines);
        // The recap's item must have the same position and the same text. If the recap was changed
        // so that the two differ, the item gets no index and no done mark from it, rather than
        // those of another task.
        if (recap && i < recap->action_items.size() && recap->action_items[i].text == item.task) {
            item.recap_index = static_cast<std::uint32_t>(i);
            item.done = recap->action_items[i].done;
        }
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<SummaryChapter> read_chapters(const nlohmann::json& chapters, const LineMap& lines) {
    std::vector<SummaryChapter> out;
    if (!chapters.is_array()) return out;
    for (const auto& el : chapters) {
        if (!el.is_object()) continue;
        auto title = member_text(el, "title");
        if (!title) continue;
        SummaryChapter ch;
        ch.title = std::move(*title);
        if (auto n = start_line_ref(el)) {
            // A start line the map does not know leaves the chapter in the list without a line.
            if (auto it = lines.find(*n); it != lines.end()) ch.line = LineRef{*n, it->second};
        }
        const auto* points = member(el, "points");
        ch.points = summary_texts(points != nullptr ? *points : empty_json());
        out.push_back(std::move(ch));
    }
    return out;
}

// Rebuilds the recap from a summary while carrying over the done marks of `old`. The bullets are
// the "tldr" texts followed by the decisions' texts; either member adds nothing unless it is an
// array.
MeetingRecap recap_from_summary(const nlohmann::json& document, std::string_view own_label,
                                const SpeakerNames& names, const std::optional<MeetingRecap>& old) {
    MeetingRecap recap;
    for (const char* key : {"tldr", "decisions"}) {
        const auto* v = member(document, key);
        for (auto& t : summary_texts(v != nullptr ? *v : empty_json())) recap.bullets.push_back(std::move(t));
    }
    // Marks the old items already used, so that each passes its done mark on once. With two old
    // items "Call" marked done and not done, two new items "Call" take done and not done in that
    // order.
    std::vector<bool> matched(old ? old->action_items.size() : 0, false);
    for (const auto* el : summary_action_items(document)) {
        ActionItem item;
        item.text = *action_text(*el);
        if (auto owner = member_text(*el, "owner")) {
            if (*owner == "me") {
                item.owner = std::string(own_label);
            } else {
                // Only the name is kept, not the key: an owner whose name is unknown leaves the
                // item without one.
                item.owner = resolve_speaker(names, *owner).name;
            }
        }
        item.due = action_due(*el);
        if (old) {
            for (std::size_t i = 0; i < old->action_items.size(); ++i) {
                // Matched by exact text at any position, so a reordered task keeps its mark, while
                // a reworded one starts afresh.
                if (!matched[i] && old->action_items[i].text == item.text) {
                    matched[i] = true;
                    item.done = old->action_items[i].done;
                    break;
                }
            }
        }
        recap.action_items.push_back(std::move(item));
    }
    return recap;
}

// --- JSON forms ---------------------------------------------------------------------

namespace {

// Writes an absent value as null instead of leaving the key out, so the key is present either way.
// A struct such as LineRef goes through its own to_json below.
template <class T>
void put(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
    if (v) {
        j[key] = *v;
    } else {
        j[key] = nullptr;
    }
}

const char* status_word(DecisionStatus s) {
    switch (s) {
        case DecisionStatus::Open: return "open";
        case DecisionStatus::Disagreed: return "disagreed";
        case DecisionStatus::Agreed: return "agreed";
    }
    // Reached only for a value outside the enumeration.
    return "agreed";
}

}  // namespace

// The JSON library finds these overloads by argument type. An ordered_json keeps keys in insertion
// order, so the order of the assignments is the order in the output.
void to_json(nlohmann::ordered_json& j, const LineRef& v) {
    j = nlohmann::ordered_json::object();
    j["seq"] = v.seq;
    j["startMs"] = v.start_ms;
}

void to_json(nlohmann::ordered_json& j, const SpeakerRef& v) {
    j = nlohmann::ordered_json::object();
    j["key"] = v.key;
    j["me"] = v.me;
    put(j, "name", v.name);
}

void to_json(nlohmann::ordered_json& j, const SpeakerEntry& v) {
    j = nlohmann::ordered_json::object();
    j["key"] = v.key;
    put(j, "label", v.label);
    j["me"] = v.me;
}

void to_json(nlohmann::ordered_json& j, const SummaryDecision& v) {
    j = nlohmann::ordered_json::object();
    j["text"] = v.text;
    j["status"] = status_word(v.status);
    put(j, "line", v.line);
}

void to_json(nlohmann::ordered_json& j, const SummaryActionItem& v) {
    j = nlohmann::ordered_json::object();
    j["task"] = v.task;
    put(j, "owner", v.owner);
    put(j, "due", v.due);
    put(j, "line", v.line);
    // Null when no recap item matched in read_action_items; a matched first item gives 0, so a
    // reader must tell 0 from null.
    put(j, "recapIndex", v.recap_index);
    j["done"] = v.done;
}

void to_json(nlohmann::ordered_json& j, const SummaryQuestion& v) {
    j = nlohmann::ordered_json::object();
    j["text"] = v.text;
    put(j, "askedBy", v.asked_by);
    put(j, "line", v.line);
}

void to_json(nlohmann::ordered_json& j, const SummaryChapter& v) {
    j = nlohmann::ordered_json::object();
    j["title"] = v.title;
    put(j, "line", v.line);
    j["points"] = v.points;
}

}  // namespace qx::store
