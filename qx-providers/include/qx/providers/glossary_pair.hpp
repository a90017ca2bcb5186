#pragma once

#include <optional>
#include <string>

namespace qx::providers {

// One glossary term for one translation direction: the source text and its fixed
// translation, or none to keep the term untranslated.
struct GlossaryPair {
    std::string source;
    std::optional<std::string> target;

    friend bool operator==(const GlossaryPair&, const GlossaryPair&) = default;
};

}  // namespace qx::providers
