/*
 * Checks how glossary terms are stored, listed, updated, deleted and imported, and how the terms
 * of a session are ordered. The fixture's helpers write terms through the store and read the
 * listing back as plain source texts, while raw() sets or inspects column values behind the
 * store's back. A settable clock makes creation times predictable. The tests of blank rows and of
 * session order work on values in memory and need no database.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/store/session_glossary.hpp"
#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

class GlossaryStoreTest : public StoreTest {
protected:
    // The mode follows from the target: a term without one is stored as KeepOriginal. A refused
    // term is reported as a test failure and an empty term comes back, so the test goes on;
    // t.error() is read only when the expectation has failed.
    GlossaryTerm add(std::string source, std::optional<std::string> target, GlossaryScope scope = GlossaryScope::Personal,
                     Language from = Language::En, Language to = Language::Zh) {
        GlossaryTermInput in;
        in.source = std::move(source);
        in.target = std::move(target);
        in.mode = in.target ? GlossaryMode::Translate : GlossaryMode::KeepOriginal;
        in.scope = scope;
        in.source_lang = from;
        in.target_lang = to;
        auto t = store().upsert_glossary_term(in);
        EXPECT_TRUE(t.has_value()) << t.error().message();
        return t.value_or(GlossaryTerm{});
    }
    // Writes an exact count straight into the row, because the input that add builds carries none.
    void set_hits(const std::string& id, int hits) {
        raw().exec("UPDATE glossary SET hit_count = " + std::to_string(hits) + " WHERE id = '" + id + "'");
    }
    // Keeps the order of the listing, so a comparison with its result checks the sorting as well
    // as the filter.
    std::vector<std::string> sources(const GlossaryQuery& q = {}) {
        auto list = store().list_glossary(q);
        EXPECT_TRUE(list.has_value()) << list.error().message();
        std::vector<std::string> out;
        for (const auto& t : list.value_or(std::vector<GlossaryTerm>{})) out.push_back(t.source);
        return out;
    }
};

TEST_F(GlossaryStoreTest, EmptyTableListsNothing) {
    EXPECT_TRUE(sources().empty());
    EXPECT_TRUE(sources(GlossaryQuery{GlossaryScope::Team, "x", Language::En, Language::Zh}).empty());
}

TEST_F(GlossaryStoreTest, ListsByHitsThenSourceIgnoringCase) {
    auto a = add("beta", "B");
    auto b = add("Zulu", "Z");
    auto c = add("alpha", "A");
    // alpha and beta tie at 5 hits and fall back to their source text, although beta was added
    // first; Zulu comes last with 0 hits.
    set_hits(a.id, 5);
    set_hits(b.id, 0);
    set_hits(c.id, 5);
    EXPECT_EQ(sources(), (std::vector<std::string>{"alpha", "beta", "Zulu"}));
}

TEST_F(GlossaryStoreTest, FiltersByScopeLanguagesAndSearch) {
    add("Kubernetes cluster", "集群", GlossaryScope::Team);
    add("Deploy", "部署", GlossaryScope::Personal, Language::En, Language::Ja);
    add("ÉCOLE", std::nullopt, GlossaryScope::Personal, Language::Fr, Language::Zh);
    struct Case {
        GlossaryQuery query;
        std::vector<std::string> expected;
    };
    // The query fields are scope, search, source language and target language, and {} leaves a
    // filter off. Set filters must hold together: in the last case Deploy fits the scope, the text
    // and the source language, but its target is Ja and not Zh, so nothing is found.
    const Case cases[] = {
        {{GlossaryScope::Team, {}, {}, {}}, {"Kubernetes cluster"}},
        {{{}, {}, Language::Fr, {}}, {"ÉCOLE"}},
        {{{}, {}, {}, Language::Ja}, {"Deploy"}},
        {{{}, "  CLUSTER ", {}, {}}, {"Kubernetes cluster"}},
        {{{}, "école", {}, {}}, {"ÉCOLE"}},       // full Unicode lower-casing
        {{{}, "cluster 集", {}, {}}, {"Kubernetes cluster"}},  // across source and target
        // NOCASE folds ASCII letters only, so É sorts after every ASCII letter.
        {{{}, " \t ", {}, {}}, {"Deploy", "Kubernetes cluster", "ÉCOLE"}},
        {{GlossaryScope::Personal, "deploy", Language::En, Language::Zh}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sources(c.query), c.expected) << c.query.search.value_or("<none>");
}

TEST_F(GlossaryStoreTest, UpsertTrimsAndChecksInput) {
    // The clock is set before the insert because created_at is taken from it.
    clock_.set_unix_ms(1234);
    auto t = add("  API  ", " 接口 ");
    EXPECT_EQ(t.source, "API");
    EXPECT_EQ(t.target, "接口");
    EXPECT_EQ(t.created_at, 1234);
    EXPECT_EQ(t.hit_count, 0);
    EXPECT_FALSE(t.last_hit.has_value());
    EXPECT_EQ(t.id.size(), 36U);

    // A KeepOriginal term drops the target it was given: the column holds SQL NULL, which
    // raw().value shows as the text NULL.
    GlossaryTermInput keep{std::nullopt, "SDK", "ignored", GlossaryMode::KeepOriginal, GlossaryScope::Team,
                           Language::En, Language::Zh};
    auto k = store().upsert_glossary_term(keep);
    ASSERT_TRUE(k.has_value());
    EXPECT_FALSE(k->target.has_value());
    EXPECT_EQ(raw().value("SELECT target FROM glossary WHERE source = 'SDK'"), "NULL");

    struct Bad {
        GlossaryTermInput in;
        std::string message;
    };
    // A blank text counts as empty, and a missing target gives the same message as a blank one.
    // The first case lacks both source and target and reports the source, so the source is checked
    // first.
    const Bad bad[] = {
        {{std::nullopt, " ", std::nullopt, GlossaryMode::Translate, {}, {}, {}}, "invalid input: glossary source is empty"},
        {{std::nullopt, "x", "  ", GlossaryMode::Translate, {}, {}, {}}, "invalid input: glossary target is empty"},
        {{std::nullopt, "x", std::nullopt, GlossaryMode::Translate, {}, {}, {}}, "invalid input: glossary target is empty"},
    };
    for (const auto& b : bad) {
        auto r = store().upsert_glossary_term(b.in);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), b.message);
    }
}

TEST_F(GlossaryStoreTest, UpdateKeepsCountersAndCreationTime) {
    clock_.set_unix_ms(1000);
    auto t = add("api", "接口");
    // The id "missing" belongs to no term; it is passed over and does not fail the call or block
    // the hits of the other.
    ASSERT_TRUE(store().add_glossary_hits({{t.id, 3}, {"missing", 1}}, 4242).has_value());
    // The clock moves on so that an update which wrote a new creation time would show 9000 instead
    // of 1000.
    clock_.set_unix_ms(9000);
    GlossaryTermInput in{t.id, "API", std::nullopt, GlossaryMode::KeepOriginal, GlossaryScope::Team,
                         Language::Ja, Language::Ko};
    auto u = store().upsert_glossary_term(in);
    ASSERT_TRUE(u.has_value());
    // The input replaces source, target, mode, scope and both languages, whereas the 3 hits, the
    // last hit at 4242 and the creation at 1000 survive.
    EXPECT_EQ(*u, (GlossaryTerm{t.id, "API", std::nullopt, GlossaryMode::KeepOriginal, GlossaryScope::Team,
                                Language::Ja, Language::Ko, 3, 4242, 1000}));
}

TEST_F(GlossaryStoreTest, DuplicateSourceIgnoringCaseIsRefused) {
    add("Api", "接口");
    GlossaryTermInput in{std::nullopt, "API", "x", GlossaryMode::Translate, GlossaryScope::Personal, Language::En,
                         Language::Zh};
    auto r = store().upsert_glossary_term(in);
    ASSERT_FALSE(r.has_value());
    // The clash comes back as a database error, not as invalid input, so the app sees the general
    // code store.io.
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_EQ(to_app_error(r.error()).code, "store.io");
    // Another scope or language pair is a different term.
    in.scope = GlossaryScope::Team;
    EXPECT_TRUE(store().upsert_glossary_term(in).has_value());
    EXPECT_EQ(sources().size(), 2U);
}

TEST_F(GlossaryStoreTest, DeleteAndFetchByIds) {
    auto a = add("a", "1");
    auto b = add("b", "2");
    ASSERT_TRUE(store().delete_glossary_term(a.id).has_value());
    // Deleting is not idempotent: the second call for the same id reports that the term is not
    // found.
    auto r = store().delete_glossary_term(a.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "not found: glossary term " + a.id);
    EXPECT_EQ(to_app_error(r.error()).code, "not_found");
    // An id without a row is left out of the result and is no error, so a caller can get back
    // fewer terms than it asked for.
    auto got = store().terms_by_ids({a.id, b.id});
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1U);
    EXPECT_EQ(got->front().id, b.id);
    EXPECT_TRUE(store().terms_by_ids({}).value().empty());
    // An id that is not UTF-8 matches nothing and fails nothing.
    auto odd = store().terms_by_ids({b.id, std::string("\xff")});
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->size(), 1U);
}

TEST_F(GlossaryStoreTest, BadStoredWordFailsTheListingButNotDelete) {
    auto a = add("a", "1");
    // The store does not accept this spelling of the mode. One such row fails the whole listing,
    // yet the term can still be deleted by its id, after which the listing works again.
    raw().exec("UPDATE glossary SET mode = 'Translate' WHERE id = '" + a.id + "'");
    auto list = store().list_glossary();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind(), StoreError::Kind::Serialization);
    EXPECT_TRUE(store().delete_glossary_term(a.id).has_value());
    EXPECT_TRUE(store().list_glossary().has_value());
}

TEST(DropBlankRows, RemovesOnlySingleBlankFields) {
    // A row goes when it has exactly one field and that field is empty or white space. The row of
    // two empty fields stays, and the rows left keep their order.
    std::vector<std::vector<std::string>> rows = {{" \t"}, {"word"}, {"", ""}, {""}};
    drop_blank_rows(rows);
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"word"}, {"", ""}}));
}

TEST(SessionGlossary, OrdersByCreationThenIdBytes) {
    auto term = [](std::string id, std::int64_t created, std::int64_t hits) {
        GlossaryTerm t;
        t.id = std::move(id);
        t.created_at = created;
        t.hit_count = hits;
        return t;
    };
    EXPECT_TRUE(session_glossary({}).empty());
    // z was created at 1 and leads. The four terms created at 5 follow by id, and neg, whose -1
    // reads as 2^64 - 1, ends the list. The hit counts 9 and 100 are there to show that hits play
    // no part. With signed bytes the id starting with 0xC3 would wrongly come before "a".
    auto out = session_glossary({term("b", 5, 0), term("ab", 5, 9), term("a", 5, 0), term("z", 1, 0),
                                 term("neg", -1, 100), term("\xc3\xa9", 5, 0)});
    std::vector<std::string> ids;
    for (const auto& t : out) ids.push_back(t.id);
    // A negative time compares as a huge unsigned value; bytes compare unsigned.
    EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "ab", "b", "\xc3\xa9", "neg"}));
}

// An import finds stored terms by source (ASCII case ignored), languages and scope, also
// those its own earlier inputs stored; an updated term keeps its id, hits and creation.
TEST_F(GlossaryStoreTest, ImportFindsTermsByTheirKey) {
    auto stored = store().upsert_glossary_term(GlossaryTermInput{.source = "Kubernetes", .target = "库",
                                                                 .scope = GlossaryScope::Team,
                                                                 .source_lang = Language::En, .target_lang = Language::Zh});
    ASSERT_TRUE(stored);
    // Gives the term a count that an import replacing the row, instead of updating it, would lose.
    ASSERT_TRUE(store().add_glossary_hits({{stored->id, 3}}, 5000));
    auto input = [](std::string source, std::optional<std::string> target, GlossaryScope scope = GlossaryScope::Team) {
        // The initializers run in order, so target has been moved from when mode reads it. A
        // moved-from optional still reports whether it held a value, so "K8s" gives Translate and
        // nullopt gives KeepOriginal.
        return GlossaryTermInput{.source = std::move(source),
                                 .target = std::move(target),
                                 .mode = target ? GlossaryMode::Translate : GlossaryMode::KeepOriginal,
                                 .scope = scope,
                                 .source_lang = Language::En,
                                 .target_lang = Language::Zh};
    };
    // The first input updates the stored Team term, and its trimmed lower-case source replaces
    // "Kubernetes". Docker is new, DOCKER then updates it to a term without target, and the
    // Personal kubernetes is a term of its own.
    const std::vector<GlossaryTermInput> inputs = {
        input(" kubernetes ", "K8s"), input("Docker", "容器"), input("DOCKER", std::nullopt),
        input("kubernetes", "库", GlossaryScope::Personal)};
    const GlossaryImport all = store().import_glossary_terms(inputs);
    ASSERT_FALSE(all.error) << all.error->message();
    // Counts inputs and not rows: four inputs are stored, but the table ends up with three terms.
    EXPECT_EQ(all.stored, inputs.size());

    auto listed = store().list_glossary();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3U);
    // The key uses the exact spelling, so the lookups below also check that the latest import's
    // upper or lower case was kept.
    std::map<std::pair<std::string, GlossaryScope>, GlossaryTerm> by_key;
    for (const auto& t : *listed) by_key[{t.source, t.scope}] = t;
    const GlossaryTerm& k8s = by_key.at({"kubernetes", GlossaryScope::Team});
    EXPECT_EQ(k8s.id, stored->id);
    EXPECT_EQ(k8s.target, "K8s");
    EXPECT_EQ(k8s.hit_count, 3);
    EXPECT_EQ(k8s.created_at, stored->created_at);
    const GlossaryTerm& docker = by_key.at({"DOCKER", GlossaryScope::Team});
    EXPECT_EQ(docker.mode, GlossaryMode::KeepOriginal);
    EXPECT_EQ(docker.target, std::nullopt);
    EXPECT_NE(by_key.at({"kubernetes", GlossaryScope::Personal}).id, stored->id);

    // An input that fails its check stops the import there, keeping those before it.
    const std::vector<GlossaryTermInput> broken = {input("Helm", "舵"), input("  ", "x"), input("Istio", "网格")};
    // Helm is stored, the blank source stops the import, and Istio is not reached: one input
    // stored, and 3 + 1 = 4 terms in the table. An import is therefore not all or nothing.
    const GlossaryImport r = store().import_glossary_terms(broken);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), StoreError::Kind::Invalid);
    EXPECT_EQ(r.stored, 1U);
    EXPECT_EQ(store().list_glossary()->size(), 4U);
}

}  // namespace
}  // namespace qx::store::testing
