#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/language_pair.hpp"
#include "qx/store/summary_state.hpp"

namespace qx::store {

// One entry of the history list. JSON keys in this order: id, title, appName,
// startedAtUnixMs, durationMs, languages, speakerCount, headline (null when absent),
// summaryState.
struct MeetingListItem {
    std::string id;
    std::string title;                    // the summary's title when it has one, else the stored title
    std::string app_name;
    std::uint64_t started_at_unix_ms = 0;  // stored values below 1 read as 0
    std::uint64_t duration_ms = 0;         // stored values below 1 read as 0
    LanguagePair languages;
    std::uint32_t speaker_count = 0;
    std::optional<std::string> headline;   // the recap's first bullet, trimmed, when not blank
    SummaryState summary_state = SummaryState::None;  // as the list shows it

    friend bool operator==(const MeetingListItem&, const MeetingListItem&) = default;
};

// One page of the history list: `total` counts every match, regardless of the page.
// JSON: {"items":[...],"total":n}.
struct MeetingPage {
    std::vector<MeetingListItem> items;
    std::uint32_t total = 0;
};

void to_json(nlohmann::ordered_json& j, const MeetingListItem& value);
void to_json(nlohmann::ordered_json& j, const MeetingPage& value);

}  // namespace qx::store
