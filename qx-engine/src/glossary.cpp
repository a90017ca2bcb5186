#include "qx/engine/glossary.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "qx/store/session_glossary.hpp"
#include "qx/unicode.hpp"

namespace qx::engine {

namespace {

// One term to look for: the term's id and the bytes searched for.
struct Needle {
    const std::string* term_id;
    std::string bytes;
};

// A byte span of the haystack that a hit already covers, end exclusive.
struct Span {
    std::size_t start;
    std::size_t end;
};

// The text a term requires in a translation: its source when it is kept as it is,
// its target when it is translated; none for a translate term without a target.
std::optional<std::string_view> needle_text(const GlossaryTerm& term) {
    if (term.mode == GlossaryMode::KeepOriginal) return std::string_view(term.source);
    if (term.target) return std::string_view(*term.target);
    return std::nullopt;
}

std::uint32_t clamp_u32(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::vector<providers::GlossaryPair> build_glossary(const std::vector<GlossaryTerm>& terms, Language source,
                                                    Language target) {
    std::vector<providers::GlossaryPair> pairs;
    for (const GlossaryTerm& term : store::session_glossary(terms)) {
        if (term.source_lang != source || term.target_lang != target) continue;
        providers::GlossaryPair pair{.source = term.source, .target = std::nullopt};
        if (term.mode == GlossaryMode::Translate && term.target) pair.target = *term.target;
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

std::vector<GlossaryHit> Glossary::apply(std::string_view text, std::span<const GlossaryTerm> terms) {
    // Case folding only when it keeps every byte offset of the text meaningful.
    std::string lowered = unicode::to_lower(text);
    const bool fold = lowered.size() == text.size();
    const std::string_view haystack = fold ? std::string_view(lowered) : text;

    std::vector<Needle> needles;
    needles.reserve(terms.size());
    for (const GlossaryTerm& term : terms) {
        const auto stored = needle_text(term);
        if (!stored || unicode::trim(*stored).empty()) continue;
        needles.push_back(Needle{&term.id, fold ? unicode::to_lower(*stored) : std::string(*stored)});
    }
    // Longest first; equal lengths keep the list order.
    std::stable_sort(needles.begin(), needles.end(),
                     [](const Needle& a, const Needle& b) { return a.bytes.size() > b.bytes.size(); });

    std::vector<Span> taken;
    std::vector<GlossaryHit> hits;
    for (const Needle& needle : needles) {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t at = haystack.find(needle.bytes, pos);
            if (at == std::string_view::npos) break;
            const std::size_t end = at + needle.bytes.size();
            pos = end;
            const bool overlaps =
                std::any_of(taken.begin(), taken.end(), [&](const Span& s) { return at < s.end && s.start < end; });
            if (overlaps) continue;
            // Folding may move character boundaries while keeping the total length; a
            // span that cuts a character of the text as given is not a match.
            const auto start16 = unicode::utf8_to_utf16_offset(text, at);
            const auto end16 = unicode::utf8_to_utf16_offset(text, end);
            if (!start16 || !end16) continue;
            taken.push_back(Span{at, end});
            hits.push_back(GlossaryHit{.term_id = *needle.term_id, .start = clamp_u32(*start16), .end = clamp_u32(*end16)});
        }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const GlossaryHit& a, const GlossaryHit& b) { return a.start < b.start; });
    return hits;
}

}  // namespace qx::engine
