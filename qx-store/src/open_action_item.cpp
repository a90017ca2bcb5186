/*
 * Writes an open action item as JSON, including the index by which set_action_item_done finds it
 * in its meeting.
 */
#include "qx/store/open_action_item.hpp"

#include <nlohmann/json.hpp>

namespace qx::store {

void to_json(nlohmann::ordered_json& j, const OpenActionItem& v) {
    j = nlohmann::ordered_json::object();
    j["meetingId"] = v.meeting_id;
    j["meetingTitle"] = v.meeting_title;
    j["meetingStartedAtUnixMs"] = v.meeting_started_at_unix_ms;
    j["index"] = v.index;
    j["item"] = v.item;
}

}  // namespace qx::store
