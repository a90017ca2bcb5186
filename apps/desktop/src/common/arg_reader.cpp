/*
 * Reads JSON command arguments into records and words. A record may come as an object with named
 * fields or as an array in field order; the shape lists the fields, and the caller's read_field
 * stores each value by its index. Reading stops at the first error, whose text is returned;
 * nullopt means success.
 */
#include "qx/desktop/common/arg_reader.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"

namespace qx::desktop {

namespace {

// Fields that an array may leave off: the defaulted keys at the end of the list.
std::size_t min_array_length(std::span<const RecordField> fields) {
    // Counts back from the end only: for required, defaulted, required, defaulted the result is 3,
    // since the second field cannot be left off without shifting the third.
    std::size_t n = fields.size();
    while (n > 0 && fields[n - 1].presence == Presence::Defaulted) --n;
    return n;
}

std::optional<std::string> read_array(const nlohmann::json& value, const RecordShape& shape,
                                      const FieldReader& read_field) {
    const std::size_t n = value.size();
    if (n < min_array_length(shape.fields)) {
        return fmt::format("invalid length {}, expected struct {} with {} elements", n, shape.name, shape.fields.size());
    }
    if (n > shape.fields.size()) {
        return fmt::format("invalid length {}, expected fewer elements in array", n);
    }
    // Trailing fields that were left off are not passed to read_field, so the caller's record must
    // already hold their defaults.
    for (std::size_t i = 0; i < n; ++i) {
        if (auto err = read_field(i, value[i])) return err;
    }
    return std::nullopt;
}

// Keys that the shape does not list are ignored. Values are read before missing fields are looked
// for, so a bad value is reported ahead of a missing one.
std::optional<std::string> read_object(const nlohmann::json& value, const RecordShape& shape,
                                       const FieldReader& read_field) {
    std::vector<bool> seen(shape.fields.size(), false);
    // nlohmann::json keeps an object's keys in ascending byte order.
    for (const auto& [key, field_value] : value.items()) {
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.fields[i].key != key) continue;
            seen[i] = true;
            if (auto err = read_field(i, field_value)) return err;
            break;
        }
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        // The first missing field in shape order is the one named.
        if (!seen[i] && shape.fields[i].presence == Presence::Required) {
            return fmt::format("missing field `{}`", shape.fields[i].key);
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_null(const nlohmann::json& value) { return value.is_null(); }

std::optional<std::string> read_record(const nlohmann::json& value, const RecordShape& shape,
                                       const FieldReader& read_field) {
    if (value.is_object()) return read_object(value, shape, read_field);
    if (value.is_array()) return read_array(value, shape, read_field);
    return json::invalid_type(value, fmt::format("struct {}", shape.name));
}

// Accepts a word as "a" or as {"a": null} and returns its index in the list. In the second form an
// unknown word is reported before a value that is not null.
std::expected<std::size_t, std::string> read_word(const nlohmann::json& value,
                                                  std::span<const std::string_view> words) {
    const auto match = [&](const std::string& word) -> std::expected<std::size_t, std::string> {
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i] == word) return i;
        }
        return std::unexpected(json::unknown_variant(word, words));
    };
    if (value.is_string()) return match(value.get_ref<const std::string&>());
    if (value.is_object()) {
        if (value.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
        auto index = match(value.begin().key());
        if (!index) return index;
        // A word carries no value of its own: only null may stand beside it.
        if (!value.begin().value().is_null()) {
            return std::unexpected(json::invalid_type(value.begin().value(), "unit variant"));
        }
        return index;
    }
    return std::unexpected(json::invalid_type(value, "string or map"));
}

}  // namespace qx::desktop
