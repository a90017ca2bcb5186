#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/meeting_recap.hpp"
#include "qx/store/meeting_list_item.hpp"
#include "qx/store/summary_document.hpp"
#include "qx/store/summary_view.hpp"

namespace qx::store {

// How often one glossary term was hit in a meeting. JSON keys in this order:
// termId, source, target (the source when the term has no target), count.
struct GlossaryHitCount {
    std::string term_id;
    std::string source;
    std::string target;
    std::uint32_t count = 0;

    friend bool operator==(const GlossaryHitCount&, const GlossaryHitCount&) = default;
};

// Everything the meeting view shows. JSON keys in this order: summary, recap,
// glossaryHits, speakers, segmentCount, aiSummary (null when the meeting has none).
struct MeetingDetail {
    MeetingListItem summary;
    std::optional<MeetingRecap> recap;
    std::vector<GlossaryHitCount> glossary_hits;  // most hits first
    std::vector<SpeakerEntry> speakers;           // in order of first appearance
    std::uint32_t segment_count = 0;              // final segments
    std::optional<SummaryView> ai_summary;

    friend bool operator==(const MeetingDetail&, const MeetingDetail&) = default;
};

void to_json(nlohmann::ordered_json& j, const GlossaryHitCount& value);
void to_json(nlohmann::ordered_json& j, const MeetingDetail& value);

}  // namespace qx::store
