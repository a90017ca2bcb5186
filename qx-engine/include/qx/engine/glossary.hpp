#pragma once

// The session's use of the user's glossary: the per-direction term list handed to a
// provider, and the search for terms in a translated line.
//
// Matching works on whole needles, longest first, and never reports overlapping
// spans, so a longer term that contains a shorter one wins where it stands and the
// shorter one is still found elsewhere. A keepOriginal term is found where its source
// text stands untranslated; a translate term where its required target text stands.
//
//     auto pairs = build_glossary(terms, Language::En, Language::Zh);  // provider config
//     auto hits = Glossary::apply("New York and York", terms);         // 0..8, 13..17

#include <span>
#include <string_view>
#include <vector>

#include "qx/model/glossary_hit.hpp"
#include "qx/model/glossary_term.hpp"
#include "qx/model/language.hpp"
#include "qx/providers/glossary_pair.hpp"

namespace qx::engine {

// The provider glossary of one direction: the stored terms in session order (oldest
// first) whose language pair is exactly (`source`, `target`), each as its source text
// and, for a translate term with a target, that target (else none: keep the source).
[[nodiscard]] std::vector<providers::GlossaryPair> build_glossary(const std::vector<GlossaryTerm>& terms,
                                                                  Language source, Language target);

struct Glossary {
    // The terms found in `text`, ordered by start (ties in match order). The needle of
    // a keepOriginal term is its source, of a translate term its target (none: skipped);
    // blank needles are skipped. Matching ignores case when full lower-casing keeps the
    // text's byte length, and is exact otherwise. Offsets are UTF-16 code units of
    // `text` as given, end exclusive. Never fails.
    [[nodiscard]] static std::vector<GlossaryHit> apply(std::string_view text, std::span<const GlossaryTerm> terms);
};

}  // namespace qx::engine
