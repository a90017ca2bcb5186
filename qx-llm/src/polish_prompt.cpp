/*
 * Builds the JSON body of a chat-completions request that asks a model to rewrite one draft
 * translation. chat_request_body is the way in: it puts the text of polish_system_message first,
 * then the context lines, then the sentence to polish, and serializes the whole.
 * language_english_name supplies the name that the system message uses in two places. Nothing here
 * keeps state or sends anything.
 */
#include "qx/llm/polish_prompt.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"

namespace qx::llm {

namespace {

// Indexed by the language's value, in the order of kLanguageCodes.
constexpr std::array<std::string_view, kLanguageCount> kEnglishNames = {
    "Simplified Chinese", "English", "Japanese", "Korean", "Spanish", "French", "German", "Portuguese",
    "Russian", "Cantonese (written)", "Vietnamese", "Thai", "Indonesian", "Arabic", "Italian", "Turkish",
    "Hindi", "Malay", "Dutch", "Urdu", "Norwegian Bokmål", "Swedish", "Danish", "Hebrew", "Finnish",
    "Polish", "Icelandic", "Czech", "Filipino", "Persian", "Greek", "Afrikaans", "Asturian", "Belarusian",
    "Bulgarian", "Bengali", "Bosnian", "Catalan", "Cebuano", "Estonian", "Galician", "Gujarati", "Croatian",
    "Hungarian", "Javanese", "Kazakh", "Kannada", "Kyrgyz", "Latvian", "Macedonian", "Malayalam", "Marathi",
    "Punjabi", "Romanian", "Slovak", "Slovenian", "Swahili", "Tajik", "Azerbaijani", "Ukrainian",
};

constexpr double kTemperature = 0.2;
constexpr int kMaxTokens = 300;

// Ordered JSON writes keys in the order they are set, so role precedes content; the client test
// compares the body byte for byte.
nlohmann::ordered_json message(std::string_view role, std::string content) {
    nlohmann::ordered_json m;
    m["role"] = role;
    m["content"] = std::move(content);
    return m;
}

}  // namespace

std::string_view language_english_name(Language lang) noexcept {
    // Guards the array index below, which has no bounds check of its own.
    if (!has_code(lang)) return "the target language";
    return kEnglishNames[static_cast<std::size_t>(lang)];
}

std::string polish_system_message(Language target, const std::vector<PolishTerm>& glossary) {
    const std::string_view name = language_english_name(target);
    std::string text = fmt::format(
        "You are a professional simultaneous interpreter producing live meeting subtitles in {0}.\n"
        "Rewrite the draft translation of the speaker's sentence so it is accurate, natural and concise.\n"
        "Rules: keep the meaning and the register of spoken business conversation; do not add or drop "
        "information; keep numbers, names and units exactly; follow the glossary strictly; output only the "
        "final {0} sentence, no quotes or notes.",
        name);
    // Without terms no heading is added, and the message ends with the rules. Terms are listed in
    // the order of the vector.
    if (!glossary.empty()) {
        text += "\nGlossary (source => required translation):";
        for (const auto& term : glossary) {
            if (term.target) {
                text += fmt::format("\n- {} => {}", term.source, *term.target);
            } else {
                // A term without a translation stands on both sides: Orvandelle gives "-
                // Orvandelle => Orvandelle (keep untranslated)".
                text += fmt::format("\n- {0} => {0} (keep untranslated)", term.source);
            }
        }
    }
    return text;
}

std::string chat_request_body(const PolishRequest& request, std::string_view model, LlmVendor vendor) {
    auto messages = nlohmann::ordered_json::array();
    messages.push_back(message("system", polish_system_message(request.target_language, request.glossary)));
    // Earlier lines are replayed as finished exchanges, a source answered by its bare translation.
    // Two context lines give 1 + 2 * 2 + 1 = 6 messages.
    for (const auto& line : request.context) {
        messages.push_back(message("user", fmt::format("Source: {}", line.source)));
        messages.push_back(message("assistant", line.translation));
    }
    // Only this last message carries a draft beside its source.
    messages.push_back(message("user", fmt::format("Source: {}\nDraft: {}", request.source, request.draft)));

    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = std::move(messages);
    body["temperature"] = kTemperature;
    body["max_tokens"] = kMaxTokens;
    // Only OpenAI's models take this key; it keeps them from spending the budget on reasoning.
    if (vendor == LlmVendor::OpenAi) body["reasoning_effort"] = "none";
    return json::dump(body);
}

}  // namespace qx::llm
