#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/action_item.hpp"

namespace qx::store {

// An action item not yet done, with the meeting it belongs to. JSON keys in this
// order: meetingId, meetingTitle, meetingStartedAtUnixMs, index, item.
struct OpenActionItem {
    std::string meeting_id;
    std::string meeting_title;                     // the displayed title
    std::uint64_t meeting_started_at_unix_ms = 0;  // stored values below 1 read as 0
    std::uint32_t index = 0;                       // position in the recap's actionItems
    ActionItem item;

    friend bool operator==(const OpenActionItem&, const OpenActionItem&) = default;
};

void to_json(nlohmann::ordered_json& j, const OpenActionItem& value);

}  // namespace qx::store
