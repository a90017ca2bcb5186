/*
 * Checks the CSV parser alone, then the glossary commands that import, upsert, list and delete
 * terms, run against a store that the tests can also change with raw SQL. Each command test
 * compares three things: the reply, the terms now stored, and the engine's count of glossary
 * reloads. That count rises when a command has succeeded and stays the same when it was refused,
 * so the tests compare it before and after. Triggers added by raw SQL make chosen rows fail in the
 * middle of an import.
 */
#include "qx/desktop/commands/glossary_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/testing/allocation_count.hpp"
#include "qx/desktop/commands/glossary_import.hpp"
#include "qx/testing/log_capture.hpp"
#include "store_commands_fixture.hpp"

namespace qx::desktop::test {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// A quote switches quoting on or off anywhere in a field: in `ab"c,d"e` the comma is text, giving
// the single field `abc,de`. Outside quotes a carriage return is dropped and does not end a row,
// so `a,b\rc,d\r` is one row of `a`, `bc` and `d`. A line feed ends a row, and text after the last
// one still counts as a row.
TEST(ParseGlossaryCsv, ReadsByTheQuoteAndLineRules) {
    struct Case {
        const char* name;
        std::string text;
        CsvRows rows;
    };
    const Case cases[] = {
        {"plain", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"final line feed adds no row", "a,b\n", {{"a", "b"}}},
        {"empty fields", ",x,\n", {{"", "x", ""}}},
        {"empty line is one empty field", "a\n\nb\n", {{"a"}, {""}, {"b"}}},
        {"quoted comma, line feed and doubled quote", "\"a,\nb\"\"c\",d\n", {{"a,\nb\"c", "d"}}},
        {"CRLF reads as LF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"carriage returns alone are dropped", "a,b\rc,d\r", {{"a", "bc", "d"}}},
        {"carriage return kept inside quotes", "\"a\r\"\n", {{"a\r"}}},
        {"quote in the middle of a field", "ab\"c,d\"e\n", {{"abc,de"}}},
        {"unclosed quote runs to the end", "\"a,b\nc", {{"a,b\nc"}}},
        {"quote at the very end", "\"a\"", {{"a"}}},
        {"byte-order mark is kept", "\xEF\xBB\xBFsource,target\n", {{"\xEF\xBB\xBFsource", "target"}}},
        {"empty text", "", {}},
        {"multi-byte text", "东京,Tokyo\n", {{"东京", "Tokyo"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_glossary_csv(c.text), c.rows);
    }
}

class GlossaryCommandsTest : public StoreCommandsTest {
protected:
    // Imports `csv` (en -> zh, default scope team); the reply.
    Reply import(const std::string& csv, const char* scope = "team") {
        // The languages are fixed; `scope` is only the default, which a row's fourth column can
        // override.
        return call("import_glossary_csv",
                    {{"request", {{"csv", csv}, {"sourceLang", "en"}, {"targetLang", "zh"}, {"scope", scope}}}});
    }

    // "source|target|mode|scope" of every stored term, in listing order.
    std::vector<std::string> terms() {
        std::vector<std::string> out;
        auto listed = store->list_glossary();
        EXPECT_TRUE(listed);
        for (const auto& t : *listed) {
            // A term without a target shows as "-", which tells a keepOriginal term apart from one
            // with an empty target.
            out.push_back(t.source + "|" + t.target.value_or("-") + "|" + std::string(glossary_mode_word(t.mode)) +
                          "|" + std::string(glossary_scope_word(t.scope)));
        }
        // Sorting by bytes makes the expected lists independent of the order in which the store
        // returns its terms.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Columns are source, target, mode and scope, and all but the source may be left out. Only the
// first row can be a header: in the second case `source,源` follows the header and is stored as a
// term.
TEST_F(GlossaryCommandsTest, ImportReadsColumnsAndPassesOverHeaderAndBlankRows) {
    struct Case {
        const char* name;
        std::string csv;
        // Counts the rows stored, not the terms that result: `api` followed by `API` gives 2 here
        // but leaves one term, with the later row's spelling and target.
        int imported;
        std::vector<std::string> terms;
    };
    const Case cases[] = {
        {"header and one row", "source,target\nKubernetes,K8s\n", 1, {"Kubernetes|K8s|translate|team"}},
        {"header in capitals with blanks", "  SOURCE ,x\nsource,源\n", 1, {"source|源|translate|team"}},
        {"only a source is keepOriginal", "Tokyo\n", 1, {"Tokyo|-|keepOriginal|team"}},
        {"empty target overrides translate", "Tokyo,,translate\n", 1, {"Tokyo|-|keepOriginal|team"}},
        {"keepOriginal word in any case drops the target", "Tokyo,东京,KeepORIGINAL\n", 1,
         {"Tokyo|-|keepOriginal|team"}},
        {"chinese mode word", "Tokyo,东京,不翻译\n", 1, {"Tokyo|-|keepOriginal|team"}},
        {"unknown mode word translates", "Tokyo,东京,maybe\n", 1, {"Tokyo|东京|translate|team"}},
        {"chinese scope word", "Tokyo,东京,,我的\n", 1, {"Tokyo|东京|translate|personal"}},
        {"unknown scope word falls back", "Tokyo,东京,, mine\n", 1, {"Tokyo|东京|translate|team"}},
        {"blank lines and a lone comma pass over", "\n   \n,\nOsaka,大阪\n", 1, {"Osaka|大阪|translate|team"}},
        {"quoted and CRLF", "\"New York, NY\",\"纽约\"\r\n", 1, {"New York, NY|纽约|translate|team"}},
        {"no final line feed", "a,b\nc,d", 2, {"a|b|translate|team", "c|d|translate|team"}},
        {"same source in ASCII case twice is one term", "api,接口\nAPI,应用接口\n", 2, {"API|应用接口|translate|team"}},
        {"same source in another scope is two terms", "api,接口\napi,接口,,personal\n", 2,
         {"api|接口|translate|personal", "api|接口|translate|team"}},
        {"nothing to import", "\n  \n", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_sql("DELETE FROM glossary");
        // The fixture's engine lives through all cases, so the reloads are measured as a
        // difference.
        const int reloads = engine->reloads;
        const Reply r = import(c.csv);
        ASSERT_TRUE(r.ok) << r.json.dump();
        EXPECT_EQ(r.json.dump(), fmt::format(R"({{"imported":{},"skipped":0}})", c.imported));
        EXPECT_EQ(terms(), c.terms);
        // One reload for each successful import, however many rows it had, and even when it had
        // none.
        EXPECT_EQ(engine->reloads, reloads + 1);
    }
}

TEST_F(GlossaryCommandsTest, ImportUpdatesAStoredTermInPlace) {
    auto stored = store->upsert_glossary_term(store::GlossaryTermInput{
        .source = "Kubernetes", .target = "库", .scope = GlossaryScope::Team, .source_lang = Language::En,
        .target_lang = Language::Zh});
    ASSERT_TRUE(stored);
    // Gives the term three hits, so that the test can tell an update from a delete and a new
    // insert, which would start again at zero.
    ASSERT_TRUE(store->add_glossary_hits({{stored->id, 3}}, 5000));
    // Differs from the stored source in ASCII case only, so it matches that term and then replaces
    // its spelling.
    ASSERT_TRUE(import("kubernetes,K8s\n").ok);
    auto listed = store->list_glossary();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1U);
    const GlossaryTerm& t = listed->front();
    // The same id, hit count and creation time show that the stored row was changed and not
    // replaced.
    EXPECT_EQ(t.id, stored->id);
    EXPECT_EQ(t.source, "kubernetes");
    EXPECT_EQ(t.target, "K8s");
    EXPECT_EQ(t.hit_count, 3);
    EXPECT_EQ(t.created_at, stored->created_at);
}

// A store failure stops the import. The rows before it stay stored, so the engine reloads
// its glossary and the reply counts the rows not stored as skipped; a failure at the first
// row stores nothing and is the reply.
TEST_F(GlossaryCommandsTest, AStoreFailureStopsTheImportKeepingEarlierRows) {
    // ABORT undoes the one failing insert and leaves the rows stored before it in place.
    raw_sql("CREATE TRIGGER refuse_c BEFORE INSERT ON glossary WHEN NEW.source = 'c' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    qx::testing::LogCapture logs;
    const Reply r = import("a,1\nb,2\nc,3\nd,4\n");
    ASSERT_TRUE(r.ok) << r.json.dump();
    // Rows a and b were stored; c failed and d was never stored after it, so both count as
    // skipped.
    EXPECT_EQ(r.json.dump(), R"({"imported":2,"skipped":2})");
    EXPECT_EQ(terms(), (std::vector<std::string>{"a|1|translate|team", "b|2|translate|team"}));
    EXPECT_EQ(engine->reloads, 1);
    const auto stopped = logs.find("glossary import stopped by a store failure");
    ASSERT_EQ(stopped.size(), 1U);
    // The reply itself does not tell why the import stopped; the store's own error text goes to
    // the log.
    EXPECT_NE(stopped[0].field("error")->find("refused"), std::string::npos);

    // Here the refused row comes first, so nothing new is stored, the reply is the store's error,
    // and the reload count stays at 1 from the import above.
    const Reply first = import("c,3\nd,4\n");
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.json.at("code"), "store.io");
    EXPECT_EQ(terms().size(), 2U);
    EXPECT_EQ(engine->reloads, 1);
}

// A file over the limits is refused with a clear error before anything is stored; one
// at the limit is imported (the header and blank lines not counting).
TEST_F(GlossaryCommandsTest, ImportRefusesAFileOverTheLimits) {
    // Begins with a header and a blank line on top of the full number of terms, so an import that
    // counted either of them would refuse this text.
    std::string at_limit = "source,target\n\n";
    for (std::size_t n = 0; n < kMaxImportTerms; ++n) at_limit += fmt::format("t{},z\n", n);
    struct Case {
        const char* name;
        std::string csv;
        std::string message;  // empty: imported
    };
    // The first text is four bytes over the limit, the length of `big,`, and the message gives the
    // actual size. The second has one row more than the text that is accepted.
    const Case cases[] = {
        {"a text over 5 MiB", "big," + std::string(kMaxImportBytes, 'x'),
         fmt::format("invalid input: glossary file is too large ({} bytes; at most 5 MiB)", kMaxImportBytes + 4)},
        {"one term too many", at_limit + "one more,z\n", "invalid input: glossary file has too many terms (at most 10000)"},
        {"terms up to the limit", at_limit, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_sql("DELETE FROM glossary");
        const int reloads = engine->reloads;
        const Reply r = import(c.csv);
        if (c.message.empty()) {
            ASSERT_TRUE(r.ok) << r.json.dump();
            EXPECT_EQ(r.json.at("imported"), kMaxImportTerms);
            EXPECT_EQ(store->list_glossary()->size(), kMaxImportTerms);
            continue;
        }
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json.at("code"), "invalid_argument");
        EXPECT_EQ(r.json.at("message"), c.message);
        // The limits are checked before the first row is stored, so a refused file leaves no part
        // of itself behind and causes no reload.
        EXPECT_TRUE(terms().empty());
        EXPECT_EQ(engine->reloads, reloads);
    }
}

// The texts within the limit that make the most rows, fields or the longest field: the
// import (reading, the terms, storing them) allocates no more than a small multiple of
// the text, however it is cut up.
TEST_F(GlossaryCommandsTest, ImportAllocatesASmallMultipleOfItsText) {
    struct Case {
        const char* name;
        char fill;
        std::uint32_t imported;
    };
    // Line feeds give blank rows and commas one row of empty fields, so neither yields a term.
    // Carriage returns are dropped, which leaves nothing. Quotes make one long field: the first
    // opens, the last closes and each pair between leaves one quote, so six would give two.
    const Case cases[] = {
        {"all line feeds", '\n', 0},
        {"all commas", ',', 0},
        {"all quotes", '"', 1},
        {"all carriage returns", '\r', 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_sql("DELETE FROM glossary");
        // Built before counting starts, so the input text is not part of the measured sum.
        const std::string csv(kMaxImportBytes, c.fill);
        std::size_t bytes = 0;
        {
            qx::testing::AllocationCount count;
            // Called directly and not as a command, which keeps the JSON of the request and reply
            // out of the count.
            auto rows = import_glossary_csv(*store, csv, Language::En, Language::Zh, GlossaryScope::Team);
            // Read before the checks, whose own messages could allocate.
            bytes = count.bytes();
            ASSERT_TRUE(rows) << rows.error().message();
            EXPECT_EQ(rows->imported, c.imported);
        }
        EXPECT_LT(bytes, 4 * csv.size()) << bytes << " bytes allocated";
    }
}

// Rows are stored a batch at a time; a failure in a later batch keeps every row before
// it, those of its own batch included, and they are counted and reloaded.
TEST_F(GlossaryCommandsTest, AFailureInALaterBatchKeepsEveryEarlierRow) {
    // Lies halfway through the second batch. Were a batch 100 rows, this would be 150: rows t0 to
    // t149 are stored, and 50 of the 200 are skipped.
    const std::size_t failing = kImportBatchRows + kImportBatchRows / 2;
    std::string csv;
    for (std::size_t n = 0; n < 2 * kImportBatchRows; ++n) csv += fmt::format("t{},z\n", n);
    raw_sql(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON glossary WHEN NEW.source = 't{}' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                        failing));
    const Reply r = import(csv);
    ASSERT_TRUE(r.ok) << r.json.dump();
    // Rows are numbered from zero, so the number of the failing row is also the count of rows
    // before it.
    EXPECT_EQ(r.json.at("imported"), failing);
    EXPECT_EQ(r.json.at("skipped"), 2 * kImportBatchRows - failing);
    EXPECT_EQ(store->list_glossary()->size(), failing);
    // The reload comes once at the end, not after each batch.
    EXPECT_EQ(engine->reloads, 1);
}

TEST_F(GlossaryCommandsTest, UpsertListAndDelete) {
    // A null id asks for a new term, and the blanks around source and target are trimmed before
    // storing.
    const auto term = ok("upsert_glossary_term",
                         {{"request", {{"id", nullptr}, {"source", "  Kubernetes "}, {"target", " K8s "}, {"mode", "translate"},
                                       {"scope", "team"}, {"sourceLang", "en"}, {"targetLang", "zh"}}}});
    const std::string id = term.at("id").get<std::string>();
    EXPECT_EQ(id.size(), 36U);
    EXPECT_EQ(term.at("source"), "Kubernetes");
    EXPECT_EQ(term.at("target"), "K8s");
    EXPECT_EQ(term.at("hitCount"), 0);
    EXPECT_TRUE(term.at("lastHitUnixMs").is_null());
    EXPECT_EQ(engine->reloads, 1);

    // A request may also be an array, its elements in field order: id, source, target, mode,
    // scope, sourceLang, targetLang. The given target is dropped because the mode is keepOriginal.
    const auto keep = ok("upsert_glossary_term",
                         {{"request", {nullptr, "Tokyo", "东京", "keepOriginal", "personal", "en", "zh"}}});
    EXPECT_TRUE(keep.at("target").is_null());

    // The source's last word and the target's first word, joined by one blank.
    const auto found = ok("list_glossary", {{"request", {{"search", "  NETES k8 "}}}});
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found.at(0).at("id"), id);
    // Null in all four places means no filter, so both terms are listed.
    EXPECT_EQ(ok("list_glossary", {{"request", {nullptr, nullptr, nullptr, nullptr}}}).size(), 2U);
    EXPECT_EQ(ok("list_glossary", {{"request", {{"scope", "personal"}}}}).size(), 1U);

    struct Case {
        const char* name;
        Json request;
        std::string reply;
    };
    // The second request has a blank source and no target as well; the source is the one reported.
    const Case refused[] = {
        {"blank target", {nullptr, "x", "  ", "translate", "team", "en", "zh"},
         R"({"code":"invalid_argument","message":"invalid input: glossary target is empty"})"},
        {"blank source without target", {{"source", " "}, {"mode", "translate"}, {"scope", "team"},
                                         {"sourceLang", "en"}, {"targetLang", "zh"}},
         R"({"code":"invalid_argument","message":"invalid input: glossary source is empty"})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("upsert_glossary_term", {{"request", c.request}}).json.dump(), c.reply);
    }
    // Without an id this is an insert, and the store refuses a second term whose source differs
    // only in case within the same scope. An import of the same row would update the stored term
    // instead.
    const Reply clash = call("upsert_glossary_term", {{"request", {nullptr, "KUBERNETES", "k", "translate", "team", "en", "zh"}}});
    EXPECT_EQ(clash.json.at("code"), "store.io");
    // Two upserts succeeded; the refused ones and the clash caused no reload.
    EXPECT_EQ(engine->reloads, 2);

    EXPECT_TRUE(ok("delete_glossary_term", {{"id", id}}).is_null());
    EXPECT_EQ(engine->reloads, 3);
    // Deleting the same id again is an error and not a silent success, and the engine is not
    // reloaded for it.
    EXPECT_EQ(call("delete_glossary_term", {{"id", id}}).json.dump(),
              fmt::format(R"({{"code":"not_found","message":"not found: glossary term {}"}})", id));
    EXPECT_EQ(engine->reloads, 3);
}

// Scope words must match exactly, so `Team` is unknown. The term without a mode also lacks an id
// and a target, yet only the mode is reported, because the other two are optional.
TEST_F(GlossaryCommandsTest, RecordArgumentErrors) {
    const RequestErrorCase cases[] = {
        {"query of three elements", "list_glossary", {nullptr, nullptr, nullptr},
         "invalid length 3, expected struct GlossaryQuery with 4 elements"},
        {"unknown scope", "list_glossary", {{"scope", "Team"}}, "unknown variant `Team`, expected `team` or `personal`"},
        {"term without mode", "upsert_glossary_term",
         {{"source", "a"}, {"scope", "team"}, {"sourceLang", "en"}, {"targetLang", "zh"}}, "missing field `mode`"},
        {"import without scope", "import_glossary_csv", {{"csv", ""}, {"sourceLang", "en"}, {"targetLang", "zh"}},
         "missing field `scope`"},
    };
    expect_request_errors(cases);
    // Each of these requests fails while its arguments are read, before the glossary could change.
    EXPECT_EQ(engine->reloads, 0);
}

}  // namespace
}  // namespace qx::desktop::test
