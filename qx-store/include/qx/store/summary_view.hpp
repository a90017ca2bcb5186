#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/meeting_recap.hpp"
#include "qx/store/summary_document.hpp"

namespace qx::store {

// The meeting view of a server summary. JSON keys in this order: title, overview,
// decisions, actionItems, questions, chapters.
struct SummaryView {
    std::optional<std::string> title;
    std::vector<std::string> overview;
    std::vector<SummaryDecision> decisions;
    std::vector<SummaryActionItem> action_items;
    std::vector<SummaryQuestion> questions;
    std::vector<SummaryChapter> chapters;

    friend bool operator==(const SummaryView&, const SummaryView&) = default;
};

// Every line number the document's decisions, action items, questions (`lines`) and
// chapters (`start_line`) refer to, ascending, each once.
[[nodiscard]] std::vector<std::uint32_t> referenced_lines(const nlohmann::json& document);

// Builds the view from the document (a document that is not an object gives an empty
// view), the meeting's speakers, its recap and its line map.
[[nodiscard]] SummaryView build_summary_view(const nlohmann::json& document, const std::vector<SpeakerEntry>& speakers,
                                             const std::optional<MeetingRecap>& recap, const LineMap& lines);

void to_json(nlohmann::ordered_json& j, const SummaryView& value);

}  // namespace qx::store
