/*
 * Supplies the wording of type errors and the array-to-object step that the record readers share.
 * A pointer returned by record_object refers either to the input or to the caller's `storage`, so
 * both must outlive its use.
 */
#include "record_json.hpp"

#include "qx/json.hpp"

namespace qx::model_detail {

std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::string:
            // Dumping the shown text as JSON adds the quotes and escapes any inside it.
            return fmt::format("string {}", json::dump(nlohmann::json(json::shown(v.get_ref<const std::string&>()))));
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace qx::model_detail

#include "settings_records.hpp"

namespace qx::model_detail {

std::expected<const nlohmann::json*, std::string> record_object(const nlohmann::json& value,
                                                                std::span<const std::string_view> keys,
                                                                std::size_t min_len, std::string_view what,
                                                                nlohmann::json& storage) {
    // An object passes unchecked; absent keys are left for the field reader to judge.
    if (value.is_object()) return &value;
    if (!value.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), what));
    if (value.size() < min_len || value.size() > keys.size()) {
        return std::unexpected(
            fmt::format("invalid length {}, expected {} with {} elements", value.size(), what, keys.size()));
    }
    storage = nlohmann::json::object();
    // With six keys and a minimum of five, a five-element array leaves the sixth key absent, so
    // the reader can apply its default.
    for (std::size_t i = 0; i < value.size(); ++i) storage[std::string(keys[i])] = value[i];
    return &storage;
}

}  // namespace qx::model_detail
