#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/action_item.hpp"

namespace qx {

// The local recap of a meeting: bullet points and action items. Stored as JSON in
// meetings.recap: {"bullets":[...],"actionItems":[...]}, both keys required on read.
// An action item is identified by its position in `action_items`.
struct MeetingRecap {
    std::vector<std::string> bullets;
    std::vector<ActionItem> action_items;

    // The compact JSON text of the record (every key, in order; none as null).
    [[nodiscard]] std::string to_json() const;
    // Reads the record from one JSON document; the error text describes the fault
    // (syntax, trailing characters, a missing, repeated or ill-typed field).
    [[nodiscard]] static std::expected<MeetingRecap, std::string> parse(std::string_view text);

    friend bool operator==(const MeetingRecap&, const MeetingRecap&) = default;
};

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const MeetingRecap& value);
[[nodiscard]] std::expected<MeetingRecap, std::string> meeting_recap_from_json(const nlohmann::json& value);

}  // namespace qx
