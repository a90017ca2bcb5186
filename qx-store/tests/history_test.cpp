/*
 * Checks the history queries: the paged list of ended meetings with its search and summary state,
 * the open action items taken from recaps, and the calls that tick an item or delete everything.
 * Rows are mostly written with raw SQL, so that a test can set states, versions and damaged values
 * directly, and are then read through the store. Results are compared by id and order, and in
 * places as exact JSON, so key names and key order are covered too.
 */
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"

#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

// The defaults describe an ended meeting with no account, recap or summary, so a test names just
// the fields it is about. Designated initializers must follow the order of declaration, so moving
// a field here breaks the tests that set it.
struct Row {
    std::string id;
    std::int64_t started_at = 1000;
    std::string title = "Weekly";
    std::string app = "Zoom";
    std::string status = "ended";
    std::optional<std::string> recap;
    std::optional<std::string> summary;
    std::string summary_state = "none";
    std::optional<std::string> account;
    // By default the header is ahead of its synced version (1 against 0).
    // SummaryStateAsTheListShowsIt relies on this: the gap counts for a meeting with an account
    // and is ignored for one without.
    std::int64_t header_ver = 1;
    std::int64_t header_synced_ver = 0;
    std::int64_t duration = 60'000;
};

// Makes an SQL literal: a missing value becomes the bare word NULL, and a quote inside the text is
// doubled, so it's becomes 'it''s'.
std::string sql_text(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out + "'";
}

class HistoryTest : public StoreTest {
protected:
    void add(const Row& r) { raw().exec(insert_sql(r)); }
    // Separate from add so that a test can join many inserts into one transaction. Doubled braces
    // in the format stand for single ones in the JSON, and the speaker count is fixed at 2.
    static std::string insert_sql(const Row& r) {
        return fmt::format(
            "INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages, speaker_count, recap,"
            " status, updated_at, account_id, header_ver, header_synced_ver, summary_state, summary)"
            " VALUES ({}, {}, {}, {}, {}, '{{\"mine\":\"zh\",\"theirs\":\"en\"}}', 2, {}, {}, 0, {}, {}, {}, {}, {})",
            sql_text(r.id), sql_text(r.title), sql_text(r.app), r.started_at, r.duration, sql_text(r.recap), sql_text(r.status),
            sql_text(r.account), r.header_ver, r.header_synced_ver, sql_text(r.summary_state), sql_text(r.summary));
    }
    // For queries that should succeed: an error is reported and an empty page returned. Tests that
    // expect a failure call list_meetings directly.
    MeetingPage list(std::uint32_t limit = 50, std::uint32_t offset = 0, std::optional<std::string_view> search = {}) {
        auto page = store().list_meetings(limit, offset, search);
        EXPECT_TRUE(page.has_value()) << page.error().message();
        return page.value_or(MeetingPage{});
    }
    std::vector<std::string> ids(const MeetingPage& p) {
        std::vector<std::string> out;
        for (const auto& i : p.items) out.push_back(i.id);
        return out;
    }
};

TEST_F(HistoryTest, EmptyDatabaseListsNothing) {
    auto p = list();
    EXPECT_TRUE(p.items.empty());
    EXPECT_EQ(p.total, 0U);
}

TEST_F(HistoryTest, ListsEndedMeetingsNewestFirstWithTheirFields) {
    // b and a start at the same time and b is added first, yet a is listed first: ties are broken
    // by ascending id.
    add({.id = "b", .started_at = 2000, .recap = R"({"bullets":["  Ship it  ","x"],"actionItems":[]})"});
    add({.id = "a", .started_at = 2000});
    add({.id = "c", .started_at = 3000, .summary = R"({"title":"  Roadmap  "})"});
    // Negative times cannot be shown in the unsigned fields of the list; both come out as 0 and
    // the row stays listed.
    add({.id = "old", .started_at = -7, .duration = -1});
    add({.id = "live", .started_at = 9000, .status = "live"});
    auto p = list();
    EXPECT_EQ(p.total, 4U);
    EXPECT_EQ(ids(p), (std::vector<std::string>{"c", "a", "b", "old"}));
    // The trimmed title of the summary takes the place of the stored title "Weekly".
    EXPECT_EQ(p.items[0].title, "Roadmap");
    // The headline is the trimmed first bullet of the recap; a meeting without a recap has none.
    EXPECT_EQ(p.items[2].headline, "Ship it");
    EXPECT_FALSE(p.items[1].headline.has_value());
    EXPECT_EQ(p.items[3].started_at_unix_ms, 0U);
    EXPECT_EQ(p.items[3].duration_ms, 0U);
    EXPECT_EQ(p.items[1].languages, (LanguagePair{Language::Zh, Language::En}));
    EXPECT_EQ(p.items[1].speaker_count, 2U);
    // ordered_json keeps keys in the order they were written, which makes the exact text below a
    // fair comparison. A missing headline is written as null and not left out.
    nlohmann::ordered_json j = p;
    EXPECT_EQ(json::dump(j["items"][0]),
              R"({"id":"c","title":"Roadmap","appName":"Zoom","startedAtUnixMs":3000,"durationMs":60000,)"
              R"("languages":{"mine":"zh","theirs":"en"},"speakerCount":2,"headline":null,"summaryState":"none"})");
    EXPECT_EQ(j["total"], 4);
}

TEST_F(HistoryTest, SearchMatchesTitleAppAndFirstBulletLiterally) {
    // The like-named pairs guard the escaping: in an SQL LIKE pattern a plain % would let "50%"
    // match "500 today", and a plain _ would let "a_b" match "axb".
    add({.id = "pct", .started_at = 1, .title = "Sales up 50% today"});
    add({.id = "pct-like", .started_at = 2, .title = "Sales up 500 today"});
    add({.id = "under", .started_at = 3, .title = "a_b"});
    add({.id = "under-like", .started_at = 4, .title = "axb"});
    add({.id = "app", .started_at = 5, .app = "Microsoft Teams"});
    add({.id = "bullet", .started_at = 6, .recap = R"({"bullets":["budget review","zz"],"actionItems":[]})"});
    add({.id = "second-bullet", .started_at = 7, .recap = R"({"bullets":["x","budget"],"actionItems":[]})"});
    add({.id = "summary-title", .started_at = 8, .title = "Stored", .summary = R"({"title":" Quarterly "})"});
    add({.id = "blank-summary-title", .started_at = 9, .title = "Quarterly sync", .summary = R"({"title":"  "})"});
    struct Case {
        std::string search;
        std::vector<std::string> expected;
    };
    // The search looks at the title as the list shows it, so "stored" finds nothing once a summary
    // title replaces it, while a blank summary title leaves the stored one in use. A search of
    // spaces counts as no search and returns all nine rows, newest first.
    const Case cases[] = {
        {"50%", {"pct"}},
        {"a_b", {"under"}},
        {"TEAMS", {"app"}},
        {"budget", {"bullet"}},
        {"quarterly", {"blank-summary-title", "summary-title"}},
        {"stored", {}},
        {"   ", {"blank-summary-title", "summary-title", "second-bullet", "bullet", "app", "under-like", "under",
                 "pct-like", "pct"}},
    };
    for (const auto& c : cases) {
        auto p = list(50, 0, c.search);
        EXPECT_EQ(ids(p), c.expected) << c.search;
        EXPECT_EQ(p.total, c.expected.size()) << c.search;
    }
    // The total of a search does not depend on the page.
    auto second = list(1, 1, "quarterly");
    EXPECT_EQ(ids(second), (std::vector<std::string>{"summary-title"}));
    EXPECT_EQ(second.total, 2U);
    auto past = list(10, 5, "quarterly");
    EXPECT_TRUE(past.items.empty());
    EXPECT_EQ(past.total, 2U);
    EXPECT_EQ(list(10, 5, "no such text").total, 0U);
}

TEST_F(HistoryTest, ASearchLongerThanAnyTitleFindsNothing) {
    add({.id = "m", .started_at = 1, .title = "Weekly sync"});
    // Both are past the longest pattern the database compares (one letter, and each
    // percent sign escaped, per byte of the pattern).
    for (const std::string& search : {std::string(49'999, 'a'), std::string(25'000, '%')}) {
        auto page = store().list_meetings(50, 0, search);
        ASSERT_TRUE(page.has_value()) << page.error().message();
        EXPECT_TRUE(page->items.empty());
        EXPECT_EQ(page->total, 0U);
        // An offset beyond the result is tried as well, because the total must then still be
        // worked out without an error.
        auto later = store().list_meetings(50, 10, search);
        ASSERT_TRUE(later.has_value()) << later.error().message();
        EXPECT_EQ(later->total, 0U);
    }
}

TEST_F(HistoryTest, LimitIsClampedAndOffsetIsNot) {
    std::string sql = "BEGIN;";
    // The 205 rows are five more than the largest page, so that the upper clamp shows. They go in
    // as one transaction to avoid a commit per row.
    for (int i = 0; i < 205; ++i) sql += insert_sql({.id = fmt::format("m{:03}", i), .started_at = i}) + ";";
    raw().exec(sql + "COMMIT;");
    // A limit of 0 is raised to 1, and 1000 is lowered to 200.
    EXPECT_EQ(list(0).items.size(), 1U);
    EXPECT_EQ(list(1000).items.size(), 200U);
    auto past = list(10, 205);
    EXPECT_TRUE(past.items.empty());
    EXPECT_EQ(past.total, 205U);
    // m204 is the newest, so offset 3 skips m204, m203 and m202.
    EXPECT_EQ(ids(list(2, 3)), (std::vector<std::string>{"m201", "m200"}));
}

TEST_F(HistoryTest, SummaryStateAsTheListShowsIt) {
    struct Case {
        Row row;
        SummaryState expected;
    };
    // For "none" the list shows Pending while a meeting with an account has a header version above
    // the synced one (2 against 1), and None once both are 2. A word the store does not know is
    // treated the same way. Without an account the versions do not matter.
    const Case cases[] = {
        {{.id = "requested", .summary_state = "requested"}, SummaryState::Pending},
        {{.id = "running", .summary_state = "running"}, SummaryState::Running},
        {{.id = "ready", .summary_state = "ready"}, SummaryState::Ready},
        {{.id = "none-local", .summary_state = "none"}, SummaryState::None},
        {{.id = "none-unsynced", .summary_state = "none", .account = "u1", .header_ver = 2, .header_synced_ver = 1},
         SummaryState::Pending},
        {{.id = "none-synced", .summary_state = "none", .account = "u1", .header_ver = 2, .header_synced_ver = 2},
         SummaryState::None},
        {{.id = "odd-unsynced", .summary_state = "odd", .account = "u1"}, SummaryState::Pending},
        {{.id = "odd-local", .summary_state = "odd"}, SummaryState::None},
    };
    for (const auto& c : cases) add(c.row);
    auto p = list();
    for (const auto& c : cases) {
        // The rows share one start time, so each is looked up by its id and not by position. The
        // check for end() must stop the test before the iterator is read.
        auto it = std::find_if(p.items.begin(), p.items.end(), [&](auto& i) { return i.id == c.row.id; });
        ASSERT_NE(it, p.items.end());
        EXPECT_EQ(it->summary_state, c.expected) << c.row.id;
    }
}

TEST_F(HistoryTest, BadRowFailsTheWholeListing) {
    add({.id = "good"});
    // The text is not complete JSON. The good row does not help: the page is refused as a whole
    // and the bad row is not skipped.
    add({.id = "bad", .recap = "{"});
    auto p = store().list_meetings(50, 0, {});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), StoreError::Kind::Serialization);
    // The recap is cleared so that the count is the only fault left. 4294967296 is 2^32, one more
    // than a 32-bit unsigned count holds, and is reported as a database error instead of being cut
    // to 0.
    raw().exec("UPDATE meetings SET recap = NULL, speaker_count = 4294967296 WHERE id = 'bad'");
    p = store().list_meetings(50, 0, {});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), StoreError::Kind::Sqlite);
}

TEST_F(HistoryTest, DeleteAllKeepsSettings) {
    add({.id = "m1"});
    // One segment, one glossary term and changed settings are stored first, so that the deletion
    // has something to remove from each table and something to leave alone.
    ASSERT_TRUE(store().upsert_segment("m1", Segment{.id = "them-1"}).has_value());
    ASSERT_TRUE(store()
                    .upsert_glossary_term({std::nullopt, "a", "b", GlossaryMode::Translate, GlossaryScope::Team,
                                           Language::En, Language::Zh})
                    .has_value());
    Settings s;
    s.onboarding_done = true;
    ASSERT_TRUE(store().save_settings(s).has_value());
    ASSERT_TRUE(store().delete_all().has_value());
    EXPECT_EQ(list().total, 0U);
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM segments"), 0);
    EXPECT_TRUE(store().list_glossary().value().empty());
    EXPECT_EQ(store().load_settings().value(), s);
}

// --- action items -------------------------------------------------------------------

constexpr const char* kThreeItems =
    R"({"bullets":[],"actionItems":[{"owner":"Ann","text":"one","due":null,"done":false},)"
    R"({"owner":null,"text":"two","due":"Friday","done":true},{"text":"three","done":false,"extra":1}]})";

TEST_F(HistoryTest, OpenActionItemsNewestMeetingFirstWithinLimit) {
    // In kThreeItems the items at 0 and 2 are open and the one at 1 is done. The same recap on a
    // live meeting must add nothing to the result.
    add({.id = "new", .started_at = 3000, .recap = kThreeItems, .summary = R"({"title":"Shown"})"});
    add({.id = "old", .started_at = 1000, .recap = kThreeItems});
    add({.id = "all-done", .started_at = 2500,
         .recap = R"({"bullets":[],"actionItems":[{"text":"x","done":true}]})"});
    add({.id = "live", .started_at = 4000, .status = "live", .recap = kThreeItems});
    add({.id = "no-recap", .started_at = 5000});
    struct Case {
        std::uint32_t limit;
        std::vector<std::pair<std::string, std::uint32_t>> expected;
    };
    // A limit of 0 still yields one item, and a limit of 2 is used up by the newest meeting. The
    // index is the item's place in the whole recap, done items included, hence 0 and 2;
    // set_action_item_done counts the same way.
    const Case cases[] = {
        {0, {{"new", 0}}},
        {2, {{"new", 0}, {"new", 2}}},
        {250, {{"new", 0}, {"new", 2}, {"old", 0}, {"old", 2}}},
    };
    for (const auto& c : cases) {
        auto items = store().list_open_action_items(c.limit);
        ASSERT_TRUE(items.has_value()) << items.error().message();
        std::vector<std::pair<std::string, std::uint32_t>> got;
        for (const auto& i : *items) got.emplace_back(i.meeting_id, i.index);
        EXPECT_EQ(got, c.expected) << c.limit;
    }
    // The meeting title is the one from the summary, as in the meeting list.
    auto first = store().list_open_action_items(1).value().front();
    EXPECT_EQ(first, (OpenActionItem{"new", "Shown", 3000, 0, ActionItem{"Ann", "one", std::nullopt, false}}));
    nlohmann::ordered_json j = first;
    EXPECT_EQ(json::dump(j), R"({"meetingId":"new","meetingTitle":"Shown","meetingStartedAtUnixMs":3000,"index":0,)"
                             R"("item":{"owner":"Ann","text":"one","due":null,"done":false}})");
}

TEST_F(HistoryTest, OpenActionItemsFailOnACorruptRecap) {
    // This is valid JSON but an array where an object is needed, so the shape of a recap is
    // checked and not just its syntax.
    add({.id = "bad", .recap = "[]"});
    auto r = store().list_open_action_items(10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_app_error(r.error()).code, "store.io");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().message().rfind("serialization: ", 0), 0U) << r.error().message();
}

TEST_F(HistoryTest, SetActionItemDone) {
    add({.id = "m1", .recap = kThreeItems});
    add({.id = "no-recap"});
    // Item 1 is reopened and item 0 ticked, so both directions are covered. Repeating a value
    // succeeds and is no error.
    ASSERT_TRUE(store().set_action_item_done("m1", 1, false).has_value());
    ASSERT_TRUE(store().set_action_item_done("m1", 0, true).has_value());
    ASSERT_TRUE(store().set_action_item_done("m1", 0, true).has_value());  // same value again
    // The whole recap is written anew from its parsed form: the third item gains owner and due as
    // null, and its unknown key "extra" is lost.
    EXPECT_EQ(raw().value("SELECT recap FROM meetings WHERE id = 'm1'"),
              R"({"bullets":[],"actionItems":[{"owner":"Ann","text":"one","due":null,"done":true},)"
              R"({"owner":null,"text":"two","due":"Friday","done":false},)"
              R"({"owner":null,"text":"three","due":null,"done":false}]})");
    std::vector<std::uint32_t> open;
    const auto items = store().list_open_action_items(10);
    ASSERT_TRUE(items.has_value());
    for (const auto& i : *items) open.push_back(i.index);
    // Item 0 is now done and item 1 open again, so the list reads the stored change.
    EXPECT_EQ(open, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(raw().integer("SELECT header_ver FROM meetings WHERE id = 'm1'"), 1);  // versions untouched

    struct Bad {
        std::string id;
        std::uint32_t index;
        std::string code;
        std::string message;
    };
    // Valid indexes are 0 to 2, so 3 is the first one refused. A meeting without a recap and a
    // meeting that does not exist give the same kind of answer, not found.
    const Bad bad[] = {
        {"m1", 3, "invalid_argument", "invalid input: action item 3 out of range"},
        {"no-recap", 0, "not_found", "not found: recap of meeting no-recap"},
        {"ghost", 0, "not_found", "not found: recap of meeting ghost"},
    };
    for (const auto& b : bad) {
        auto r = store().set_action_item_done(b.id, b.index, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_app_error(r.error()), (AppError{b.code, b.message}));
    }
}

}  // namespace
}  // namespace qx::store::testing
