/*
 * Converts a language pair to and from JSON. Reading goes from text through parse_with to
 * language_pair_from_json, which accepts an object or a two-element array. The reader gathers
 * field errors, which are checked once at the end, so a half-read pair is not returned.
 */
#include "qx/model/language_pair.hpp"

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "record_json.hpp"
#include "settings_records.hpp"

namespace qx {

std::expected<Language, std::string> language_from_json(const nlohmann::json& value) {
    return model_detail::read_language(value);
}

void to_json(nlohmann::ordered_json& j, const LanguagePair& value) {
    j = nlohmann::ordered_json::object();
    // Both languages need a code; Language::Auto has none.
    j["mine"] = *language_code(value.mine);
    j["theirs"] = *language_code(value.theirs);
}

std::expected<LanguagePair, std::string> language_pair_from_json(const nlohmann::json& value) {
    static constexpr std::string_view kKeys[] = {"mine", "theirs"};
    nlohmann::json storage;
    // The array ["zh", "uk"] becomes {"mine": "zh", "theirs": "uk"} in `storage`, which has to
    // outlive the reader.
    auto obj = model_detail::record_object(value, kKeys, 2, "struct LanguagePair", storage);
    if (!obj) return std::unexpected(std::move(obj.error()));
    json::Reader r(**obj, "struct LanguagePair");
    LanguagePair p;
    p.mine = model_detail::get_with<Language>(r, "mine", model_detail::read_language);
    p.theirs = model_detail::get_with<Language>(r, "theirs", model_detail::read_language);
    if (auto e = r.error()) return std::unexpected(*e);
    return p;
}

std::string LanguagePair::to_json() const {
    const nlohmann::ordered_json j = *this;
    return json::dump(j);
}

std::expected<LanguagePair, std::string> LanguagePair::parse(std::string_view text) {
    return model_detail::parse_with(text, language_pair_from_json);
}

}  // namespace qx
