#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qx {

// One of the 60 languages the system translates between, held as one byte. The
// values 0..59 index kLanguageCodes; `Auto` (255) stands for "detect the source
// language" and is valid only where a source language is expected. `Auto` has no
// code: test for it before turning a language into text.
//
//   auto lang = qx::parse_language("yue");          // Language::Yue (9)
//   auto code = qx::language_code(Language::Uk);    // "uk"
//   qx::language_code(Language::Auto);              // std::nullopt
enum class Language : std::uint8_t {
    Zh = 0, En, Ja, Ko, Es, Fr, De, Pt, Ru, Yue,
    Vi, Th, Id, Ar, It, Tr, Hi, Ms, Nl, Ur,
    Nb, Sv, Da, He, Fi, Pl, Is, Cs, Fil, Fa,
    El, Af, Ast, Be, Bg, Bn, Bs, Ca, Ceb, Et,
    Gl, Gu, Hr, Hu, Jv, Kk, Kn, Ky, Lv, Mk,
    Ml, Mr, Pa, Ro, Sk, Sl, Sw, Tg, Az, Uk,
    Auto = 255,
};

// Number of languages with a code (Language values 0..kLanguageCount-1).
inline constexpr std::size_t kLanguageCount = 60;

// The codes of the languages, indexed by their value. These are the text forms used
// in JSON and in the database.
inline constexpr std::array<std::string_view, kLanguageCount> kLanguageCodes = {
    "zh", "en", "ja", "ko", "es", "fr", "de", "pt", "ru", "yue",
    "vi", "th", "id", "ar", "it", "tr", "hi", "ms", "nl", "ur",
    "nb", "sv", "da", "he", "fi", "pl", "is", "cs", "fil", "fa",
    "el", "af", "ast", "be", "bg", "bn", "bs", "ca", "ceb", "et",
    "gl", "gu", "hr", "hu", "jv", "kk", "kn", "ky", "lv", "mk",
    "ml", "mr", "pa", "ro", "sk", "sl", "sw", "tg", "az", "uk",
};

// True for the 60 languages that have a code (false for Auto and any other value).
[[nodiscard]] constexpr bool has_code(Language lang) noexcept {
    return static_cast<std::size_t>(lang) < kLanguageCount;
}

// The code of a language (a table lookup, no allocation); none for Auto or any value
// without a code.
[[nodiscard]] constexpr std::optional<std::string_view> language_code(Language lang) noexcept {
    if (!has_code(lang)) return std::nullopt;
    return kLanguageCodes[static_cast<std::size_t>(lang)];
}

// Parses one of the 60 codes exactly (case-sensitive). "auto", "zh-CN", "EN" and any
// other text give none.
[[nodiscard]] constexpr std::optional<Language> parse_language(std::string_view code) noexcept {
    for (std::size_t i = 0; i < kLanguageCount; ++i) {
        if (kLanguageCodes[i] == code) return static_cast<Language>(i);
    }
    return std::nullopt;
}

// Whether translated speech can be produced in this language: the values 0..29
// except Cantonese (9). False for Auto.
[[nodiscard]] constexpr bool speech_supported(Language lang) noexcept {
    const auto v = static_cast<std::uint8_t>(lang);
    return v < 30 && lang != Language::Yue;
}

// Reads a language from JSON: a string holding one of the 60 codes, or an object whose
// only key is such a code and whose value is null. Anything else ("auto", a number,
// a code in capitals) is an error with a description of the fault.
[[nodiscard]] std::expected<Language, std::string> language_from_json(const nlohmann::json& value);

}  // namespace qx
