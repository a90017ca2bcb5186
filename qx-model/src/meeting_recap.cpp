/*
 * Converts a meeting recap and its action items to and from JSON. The member to_json and parse
 * handle text and hand over to the free functions, which handle JSON values. Each reader pulls all
 * its fields and then checks for an error once, so the caller gets a whole recap or an error text.
 */
#include "qx/model/meeting_recap.hpp"

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "record_json.hpp"

namespace qx {

namespace md = model_detail;

void to_json(nlohmann::ordered_json& j, const ActionItem& v) {
    j = nlohmann::ordered_json::object();
    if (v.owner) {
        j["owner"] = *v.owner;
    } else {
        j["owner"] = nullptr;
    }
    j["text"] = v.text;
    if (v.due) {
        j["due"] = *v.due;
    } else {
        j["due"] = nullptr;
    }
    j["done"] = v.done;
}

std::expected<ActionItem, std::string> action_item_from_json(const nlohmann::json& value) {
    json::Reader r(value, "struct ActionItem");
    ActionItem a;
    a.owner = r.opt<std::string>("owner");
    a.text = r.get<std::string>("text");
    a.due = r.opt<std::string>("due");
    a.done = r.get<bool>("done");
    if (auto e = r.error()) return std::unexpected(*e);
    return a;
}

void to_json(nlohmann::ordered_json& j, const MeetingRecap& v) {
    j = nlohmann::ordered_json::object();
    j["bullets"] = v.bullets;
    // Assigning the array first makes an empty list come out as [] instead of a missing key.
    auto& items = j["actionItems"] = nlohmann::ordered_json::array();
    for (const auto& a : v.action_items) items.push_back(a);
}

std::expected<MeetingRecap, std::string> meeting_recap_from_json(const nlohmann::json& value) {
    json::Reader r(value, "struct MeetingRecap");
    MeetingRecap m;
    m.bullets = md::get_array<std::string>(r, "bullets", [](const nlohmann::json& v) { return json::read<std::string>(v); });
    // One unreadable item fails the whole recap, and its error text gains the field name
    // `actionItems`.
    m.action_items = md::get_array<ActionItem>(r, "actionItems", action_item_from_json);
    if (auto e = r.error()) return std::unexpected(*e);
    return m;
}

std::string MeetingRecap::to_json() const {
    const nlohmann::ordered_json j = *this;
    return json::dump(j);
}

std::expected<MeetingRecap, std::string> MeetingRecap::parse(std::string_view text) {
    return md::parse_with(text, meeting_recap_from_json);
}

}  // namespace qx
