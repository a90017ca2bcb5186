/*
 * Checks glossary matching inside one text, and the choice of stored terms for one translation
 * direction. The matching half is a table: each row holds a text, its terms and the exact hits,
 * and a single parameterised test body compares them with what Glossary::apply returns. The other
 * half passes one mixed list of stored terms to build_glossary for three directions and compares
 * the resulting pairs. All comparisons are of whole vectors, so the order of the results counts as
 * much as their content.
 */
#include "qx/engine/glossary.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx::engine {
namespace {

// Leaves the target unset, so the text is searched for the source itself.
GlossaryTerm keep(std::string id, std::string source) {
    return GlossaryTerm{.id = std::move(id), .source = std::move(source), .mode = GlossaryMode::KeepOriginal};
}

// Here the target is what gets searched for, not the source: with "K8s" and "Kubernetes" the hit
// lies on "kubernetes". A nullopt target leaves nothing to search for.
GlossaryTerm translate(std::string id, std::string source, std::optional<std::string> target) {
    return GlossaryTerm{.id = std::move(id), .source = std::move(source), .target = std::move(target),
                        .mode = GlossaryMode::Translate};
}

struct MatchCase {
    const char* name;
    std::string text;
    std::vector<GlossaryTerm> terms;
    // Each hit is a term id, a start and an exclusive end, counted in UTF-16 code units although
    // the text is UTF-8. In "😀 Tokyo" the emoji takes two units and the space one, so Tokyo is 3
    // to 8; in bytes it would start at 5.
    std::vector<GlossaryHit> hits;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MatchCase. Without it a failure would print the parameter's raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class GlossaryApplyTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlossaryApplyTest, FindsTheExpectedHits) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(Glossary::apply(c.text, c.terms), c.hits);
}

// The row's name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Terms, GlossaryApplyTest,
    ::testing::Values(
        // The longer term wins where both stand; the shorter is still found apart.
        MatchCase{"longer_term_wins_overlap",
                  "New York and York",
                  {keep("york", "York"), keep("ny", "New York")},
                  {{"ny", 0, 8}, {"york", 13, 17}}},
        // Equal lengths: list order decides, the overlapping later one is dropped.
        MatchCase{"equal_length_overlap_keeps_list_order", "abcd", {keep("bcd", "bcd"), keep("abc", "abc")},
                  {{"bcd", 1, 4}}},
        MatchCase{"translate_target_ignores_case",
                  "deploy on kubernetes today",
                  {translate("k8s", "K8s", "Kubernetes")},
                  {{"k8s", 10, 20}}},
        MatchCase{"upper_case_text_lower_case_needle", "USE KUBERNETES", {keep("k", "kubernetes")}, {{"k", 4, 14}}},
        // U+0130 lower-cases to two scalar values (one byte longer): exact matching.
        MatchCase{"length_change_switches_to_exact_case",
                  "İstanbul runs Kubernetes",
                  {keep("lower", "kubernetes"), keep("exact", "Kubernetes")},
                  {{"exact", 14, 24}}},
        // U+1E9E shrinks by one byte and U+0130 grows by one: the total length stays,
        // so matching ignores case, but "i" of the folded text sits inside the
        // original's first character and is no match.
        MatchCase{"folded_match_off_character_boundary",
                  "ẞİ ABC",
                  {keep("i", "i"), keep("abc", "abc")},
                  {{"abc", 3, 6}}},
        MatchCase{"two_occurrences_ordered_by_start", "York, then York", {keep("york", "York")},
                  {{"york", 0, 4}, {"york", 11, 15}}},
        MatchCase{"offsets_after_astral_character", "😀 Tokyo", {keep("tokyo", "Tokyo")}, {{"tokyo", 3, 8}}},
        MatchCase{"offsets_in_cjk_text", "明天在纽约见", {translate("ny", "New York", "纽约")}, {{"ny", 3, 5}}},
        MatchCase{"needle_used_untrimmed", "New York", {keep("sp", " York")}, {{"sp", 3, 8}}},
        MatchCase{"keep_original_source_not_target", "say hello", {GlossaryTerm{.id = "k", .source = "hello",
                                                                                  .target = "bonjour",
                                                                                  .mode = GlossaryMode::KeepOriginal}},
                  {{"k", 4, 9}}},
        MatchCase{"no_target_and_blank_needles_skipped",
                  "a b c",
                  {translate("none", "a", std::nullopt), keep("blank", "   "), translate("ideo", "b", "\u3000"),
                   keep("empty", "")},
                  {}},
        MatchCase{"empty_text", "", {keep("a", "a")}, {}}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST(BuildGlossary, KeepsTheDirectionInSessionOrder) {
    auto term = [](std::string id, std::int64_t created, Language from, Language to, GlossaryMode mode,
                   std::optional<std::string> target) {
        // The id is copied, not moved, because the source on the same line is built from it
        // afterwards.
        return GlossaryTerm{.id = id, .source = "src-" + id, .target = std::move(target), .mode = mode,
                            .source_lang = from, .target_lang = to, .created_at = created};
    };
    // The list is out of order on purpose: c stands first but was created last, at 30. The en-ja
    // term, created at 1, would lead the En to Zh result if the target language were not compared.
    // Terms a and b share 10, and both list order and id order put a first.
    const std::vector<GlossaryTerm> stored = {
        term("c", 30, Language::En, Language::Zh, GlossaryMode::Translate, "tgt-c"),
        term("a", 10, Language::En, Language::Zh, GlossaryMode::KeepOriginal, "ignored"),
        term("zh-en", 5, Language::Zh, Language::En, GlossaryMode::Translate, "x"),
        term("b", 10, Language::En, Language::Zh, GlossaryMode::Translate, std::nullopt),
        term("en-ja", 1, Language::En, Language::Ja, GlossaryMode::Translate, "y"),
    };
    const std::vector<providers::GlossaryPair> expected = {
        {"src-a", std::nullopt},  // keepOriginal: no target even when one is stored
        {"src-b", std::nullopt},  // translate without a target
        {"src-c", "tgt-c"},
    };
    EXPECT_EQ(build_glossary(stored, Language::En, Language::Zh), expected);
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(build_glossary(stored, Language::Zh, Language::En),
              (std::vector<providers::GlossaryPair>{{"src-zh-en", "x"}}));
    // A stored En to Ja term does not serve Ja to En; with no match the result is empty.
    EXPECT_TRUE(build_glossary(stored, Language::Ja, Language::En).empty());
}

}  // namespace
}  // namespace qx::engine
