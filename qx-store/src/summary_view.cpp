/*
 * Builds the display form of a stored summary document and lists the transcript lines it refers
 * to. The caller first takes the line numbers from referenced_lines, looks up their start times,
 * and passes these back as the line map to build_summary_view. Absent members read as null, so an
 * incomplete document still gives a view.
 */
#include "qx/store/summary_view.hpp"

#include <set>

#include <nlohmann/json.hpp>

namespace qx::store {

namespace {

const nlohmann::json& field(const nlohmann::json& doc, const char* key) {
    // Static because the function returns a reference, which must outlive the call when the key is
    // absent.
    static const nlohmann::json kNull;
    if (!doc.is_object()) return kNull;
    auto it = doc.find(key);
    return it == doc.end() ? kNull : *it;
}

}  // namespace

std::vector<std::uint32_t> referenced_lines(const nlohmann::json& document) {
    // The set removes repeats and sorts, so a line cited by a decision and a chapter is looked up
    // once.
    std::set<std::uint32_t> lines;
    for (const char* key : {"decisions", "action_items", "questions"}) {
        const auto& arr = field(document, key);
        if (!arr.is_array()) continue;
        for (const auto& el : arr) {
            for (auto n : line_refs(el)) lines.insert(n);
        }
    }
    if (const auto& chapters = field(document, "chapters"); chapters.is_array()) {
        for (const auto& ch : chapters) {
            if (auto n = start_line_ref(ch)) lines.insert(*n);
        }
    }
    return {lines.begin(), lines.end()};
}

SummaryView build_summary_view(const nlohmann::json& document, const std::vector<SpeakerEntry>& speakers,
                               const std::optional<MeetingRecap>& recap, const LineMap& lines) {
    SummaryView view;
    // A document that is not an object gives an empty view, not an error.
    if (!document.is_object()) return view;
    const SpeakerNames names = speaker_names(speakers, document);
    view.title = summary_text(field(document, "title"));
    view.overview = summary_texts(field(document, "tldr"));
    view.decisions = read_decisions(field(document, "decisions"), lines);
    view.action_items = read_action_items(document, recap, names, lines);
    view.questions = read_questions(field(document, "questions"), names, lines);
    view.chapters = read_chapters(field(document, "chapters"), lines);
    return view;
}

void to_json(nlohmann::ordered_json& j, const SummaryView& v) {
    j = nlohmann::ordered_json::object();
    if (v.title) {
        j["title"] = *v.title;
    } else {
        j["title"] = nullptr;
    }
    j["overview"] = v.overview;
    auto list = [&](const char* key, const auto& items) {
        // Filled before the next key is added, which could move the array it refers to.
        auto& arr = j[key] = nlohmann::ordered_json::array();
        for (const auto& i : items) arr.push_back(i);
    };
    list("decisions", v.decisions);
    list("actionItems", v.action_items);
    list("questions", v.questions);
    list("chapters", v.chapters);
}

}  // namespace qx::store
