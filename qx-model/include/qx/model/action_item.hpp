#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qx {

// One action item of a meeting's recap. JSON keys in this order: owner (string or
// null, optional on read), text (required), due (string or null, optional on read),
// done (required).
struct ActionItem {
    std::optional<std::string> owner;
    std::string text;
    std::optional<std::string> due;   // free text
    bool done = false;

    friend bool operator==(const ActionItem&, const ActionItem&) = default;
};

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const ActionItem& value);
[[nodiscard]] std::expected<ActionItem, std::string> action_item_from_json(const nlohmann::json& value);

}  // namespace qx
