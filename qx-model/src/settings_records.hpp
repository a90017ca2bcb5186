#pragma once

// The settings records may be read from an object or from an array of their values
// in key order (private to qx_model).

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx::model_detail {

// The object to read a record from: `value` itself when it is an object; for an
// array of min_len..keys.size() values, an object built in `storage` that pairs them
// with the keys in order. Anything else is an error naming `what`.
std::expected<const nlohmann::json*, std::string> record_object(const nlohmann::json& value,
                                                                std::span<const std::string_view> keys,
                                                                std::size_t min_len, std::string_view what,
                                                                nlohmann::json& storage);

}  // namespace qx::model_detail
