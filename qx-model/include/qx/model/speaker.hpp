#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qx {

// Who spoke a segment: `id` is the speaker's key (a provider's speaker name, or a
// labeller key such as "v1"), `label` the display name when there is one.
// JSON: {"id":..., "label": string or null}; `label` is optional on read.
struct Speaker {
    std::string id;
    std::optional<std::string> label;

    friend bool operator==(const Speaker&, const Speaker&) = default;
};

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const Speaker& value);
[[nodiscard]] std::expected<Speaker, std::string> speaker_from_json(const nlohmann::json& value);

}  // namespace qx
