#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qx/model/language.hpp"

namespace qx::llm {

// One glossary entry of a polish: the source text and the translation it must get;
// none means the source stays untranslated.
struct PolishTerm {
    std::string source;
    std::optional<std::string> target;

    friend bool operator==(const PolishTerm&, const PolishTerm&) = default;
};

// An earlier line of the same stream: what was said and how it was translated.
struct PolishContext {
    std::string source;
    std::string translation;

    friend bool operator==(const PolishContext&, const PolishContext&) = default;
};

// What the polish of one subtitle line sends to the model.
struct PolishRequest {
    std::string source;                  // the recognised sentence
    std::string draft;                   // the realtime provider's translation
    std::vector<PolishTerm> glossary;    // in the session's term order
    std::vector<PolishContext> context;  // up to two earlier lines, oldest first
    Language target_language = Language::En;

    friend bool operator==(const PolishRequest&, const PolishRequest&) = default;
};

}  // namespace qx::llm
