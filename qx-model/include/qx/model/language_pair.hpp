#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/language.hpp"

namespace qx {

// The user's language (`mine`) and the meeting's language (`theirs`). Stored with
// each meeting and inside the settings document as {"mine":code,"theirs":code}.
// Neither may be Language::Auto.
struct LanguagePair {
    Language mine = Language::Zh;
    Language theirs = Language::En;

    // The compact JSON text of the record (every key, in order; none as null).
    [[nodiscard]] std::string to_json() const;
    // Reads the record from one JSON document; the error text describes the fault
    // (syntax, trailing characters, a missing, repeated or ill-typed field).
    [[nodiscard]] static std::expected<LanguagePair, std::string> parse(std::string_view text);

    friend bool operator==(const LanguagePair&, const LanguagePair&) = default;
};

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const LanguagePair& value);
[[nodiscard]] std::expected<LanguagePair, std::string> language_pair_from_json(const nlohmann::json& value);

}  // namespace qx
