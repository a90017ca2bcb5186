/*
 * Tests the store's paged listing of a meeting's segments, both by limit and offset and by a query
 * that starts at a line or a time. The fixture gives each test a meeting "m1"; a test fills it
 * through add(), or through raw SQL where it needs many rows or a row add() cannot make, then
 * compares the ids in order and the total. Partial segments are stored beside final ones to show
 * that they are neither listed nor counted. The last test looks at SQLite's query plan instead of
 * at results.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

// The defaults let a test name just the fields that matter to it. Designated initializers must
// follow declaration order, so reordering these fields breaks the add() calls.
struct Spec {
    std::string id;
    Channel stream = Channel::Them;
    // None stores a segment without a speaker, while "" stores a speaker with an empty id; the
    // filter "unknown" is expected to find both.
    std::optional<std::string> speaker;
    std::uint64_t start = 0;
    std::string source = "";
    std::string target = "";
    std::optional<std::string> polished;
    Stability stability = Stability::Final;
};

class SegmentPageTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(store().insert_meeting(NewMeeting{"m1", "t", "Zoom", 1, {}, std::nullopt}).has_value());
    }
    // A failed ASSERT here returns from add() alone: the failure is recorded, but the calling test
    // runs on. Among equal start times the order of the calls decides the order of the page.
    void add(const Spec& s) {
        Segment seg;
        seg.id = s.id;
        seg.stream = s.stream;
        if (s.speaker) seg.speaker = Speaker{*s.speaker, std::nullopt};
        seg.target_lang = Language::Zh;
        seg.source_text = s.source;
        seg.target_text = s.target;
        seg.polished_target = s.polished;
        seg.stability = s.stability;
        seg.start_ms = s.start;
        ASSERT_TRUE(store().upsert_segment("m1", seg).has_value());
    }
    // Gives the ids in page order and the total. A failed read is recorded as a test failure and
    // then yields no ids and 0, and a missing total reads as 0 too, so tests that must tell these
    // apart call the store directly.
    std::pair<std::vector<std::string>, std::uint32_t> page(std::uint32_t limit, std::uint32_t offset,
                                                            std::optional<std::string_view> search,
                                                            std::optional<std::string_view> speaker,
                                                            const std::string& meeting = "m1") {
        auto p = store().list_segments_page(meeting, limit, offset, search, speaker);
        EXPECT_TRUE(p.has_value()) << p.error().message();
        std::vector<std::string> ids;
        for (const auto& s : p.value_or(SegmentPage{}).items) ids.push_back(s.id);
        return {ids, p.value_or(SegmentPage{}).total.value_or(0)};
    }
};

TEST_F(SegmentPageTest, FiltersBySpeakerAndSearch) {
    add({.id = "them-1", .speaker = "v1", .start = 500, .source = "budget review", .target = "预算"});
    // Has speaker "v9" but is expected under "me": for the user's own stream the filter goes by
    // the stream, not the speaker id.
    add({.id = "me-2", .stream = Channel::Me, .speaker = "v9", .start = 100, .source = "ok", .target = "好"});
    // Pairs with "500 done" below: were the % in the search "50%" taken as a wildcard, both lines
    // would match, not just this one.
    add({.id = "them-3", .start = 300, .source = "50% done", .target = "完成"});
    add({.id = "them-4", .speaker = "", .start = 300, .source = "500 done", .target = "raw budget",
         .polished = "polished"});
    add({.id = "them-5", .speaker = "v1", .start = 50, .source = "draft", .stability = Stability::Partial});
    add({.id = "them-6", .speaker = "v2", .start = 700, .source = "x", .target = "raw text"});
    using Ids = std::vector<std::string>;
    struct Case {
        std::optional<std::string_view> search;
        std::optional<std::string_view> speaker;
        Ids expected;
    };
    const Case cases[] = {
        {{}, {}, {"me-2", "them-3", "them-4", "them-1", "them-6"}},  // start order, ties by seq; no partials
        {{}, "me", {"me-2"}},
        {{}, "unknown", {"them-3", "them-4"}},
        {{}, "v1", {"them-1"}},
        {"50%", {}, {"them-3"}},
        {"budget", {}, {"them-1"}},  // a polished segment's raw translation is not searched
        {"POLISHED", {}, {"them-4"}},
        {"raw", {}, {"them-6"}},
        {"done", "unknown", {"them-3", "them-4"}},
        {" ", "v2", {"them-6"}},
        {"draft", {}, {}},
    };
    for (const auto& c : cases) {
        // The limit of 50 exceeds the six rows, so the total must equal the number of ids
        // returned.
        auto [ids, total] = page(50, 0, c.search, c.speaker);
        EXPECT_EQ(ids, c.expected) << c.search.value_or("-") << " / " << c.speaker.value_or("-");
        EXPECT_EQ(total, c.expected.size());
    }
}

TEST_F(SegmentPageTest, ASearchLongerThanAnyLineFindsNothing) {
    add({.id = "them-1", .start = 100, .source = "budget review", .target = "预算"});
    // SQLite by default refuses a LIKE pattern above 50,000 bytes. With a % at each end, 49,999
    // letters make 50,001, and 25,000 percent signs, each escaped to two bytes, make 50,002. The
    // listing must still succeed, with an empty page.
    for (const std::string& search : {std::string(49'999, 'a'), std::string(25'000, '%')}) {
        for (const std::optional<std::string_view> speaker : {std::optional<std::string_view>{}, {"unknown"}}) {
            auto p = store().list_segments_page("m1", 50, 0, search, speaker);
            ASSERT_TRUE(p.has_value()) << p.error().message();
            EXPECT_TRUE(p->items.empty());
            EXPECT_EQ(p->total, 0U);
        }
    }
}

TEST_F(SegmentPageTest, LimitsAndEmptyMeetings) {
    // Stored in one transaction, as the store would have written them.
    std::string sql = "BEGIN;";
    // 205 rows are just more than the 200 a page may hold; start times rise with the number, so
    // "them-N" stands at offset N.
    for (int i = 0; i < 205; ++i) {
        Segment s;
        s.id = "them-" + std::to_string(i);
        s.stability = Stability::Final;
        s.start_ms = static_cast<std::uint64_t>(i);
        // The JSON is pasted between single quotes, so this works just for segments whose text
        // holds no single quote.
        sql += "INSERT INTO segments(meeting_id, seq, data, segment_id, ver, synced_ver) VALUES ('m1', " +
               std::to_string(i) + ", '" + s.to_json() + "', '" + s.id + "', 1, 0);";
    }
    raw().exec(sql + "COMMIT;");
    // A limit of 0 is raised to 1, and below 500 is cut to 200.
    EXPECT_EQ(page(0, 0, {}, {}).first, (std::vector<std::string>{"them-0"}));
    EXPECT_EQ(page(500, 0, {}, {}).first.size(), 200U);
    // Offset 203 leaves two of the 205 rows, fewer than the limit of 3, while the total still
    // counts them all.
    auto [ids, total] = page(3, 203, {}, {});
    EXPECT_EQ(ids, (std::vector<std::string>{"them-203", "them-204"}));
    EXPECT_EQ(total, 205U);
    auto none = page(10, 0, {}, {}, "ghost");
    EXPECT_TRUE(none.first.empty());
    EXPECT_EQ(none.second, 0U);
}

TEST_F(SegmentPageTest, OnlyPartialSegmentsGiveAnEmptyPage) {
    add({.id = "them-1", .stability = Stability::Partial});
    auto [ids, total] = page(10, 0, {}, {});
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(total, 0U);
}

TEST_F(SegmentPageTest, UnreadableRowFailsThePage) {
    add({.id = "them-1"});
    // Still valid JSON, final and with a start time, so the row passes the filter and is read; it
    // has no id, among other fields. The whole page must fail rather than silently leave the row
    // out.
    raw().exec(R"(UPDATE segments SET data = '{"stability":"final","startMs":1}')");
    auto p = store().list_segments_page("m1", 10, 0, {}, {});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), StoreError::Kind::Serialization);
}

// Pages found by a line or a time: the rows after or before a shown line in time order
// (ties by seq), or from a start time with the number of matches before it; the total
// only when asked. A line the meeting lacks gives an empty page, and a row stored before
// lines had an id column is found by the id in its text.
TEST_F(SegmentPageTest, PagesByLineAndByTime) {
    add({.id = "a", .speaker = "v1", .start = 100, .source = "x"});
    add({.id = "b", .speaker = "v2", .start = 200, .source = "x"});
    add({.id = "c", .speaker = "v1", .start = 200, .source = "y"});  // same start as b, later seq
    // Never listed or counted, yet usable as an anchor: the page after "p" begins with "d".
    add({.id = "p", .speaker = "v1", .start = 250, .stability = Stability::Partial});
    add({.id = "d", .speaker = "v1", .start = 300, .source = "x"});
    add({.id = "e", .speaker = "v2", .start = 400, .source = "x"});
    // Clears the column but leaves the id in the JSON, as in a row from before the column existed.
    raw().exec("UPDATE segments SET segment_id = NULL WHERE segment_id = 'd'");
    using Ids = std::vector<std::string>;
    struct Case {
        const char* name;
        SegmentPageQuery query;
        Ids expected;
        // None where the query sets count to false. Otherwise it counts the matches of the whole
        // meeting, wherever the page starts: five final lines, three for "v1", four with "x".
        std::optional<std::uint32_t> total;
        // Set just for pages found by time. At 201 it is 3, for "a", "b" and "c"; with speaker
        // "v1" at 150 it is 1, for "a" alone.
        std::optional<std::uint32_t> offset;
    };
    // A page before a line holds the nearest rows, still in ascending order: two before "d" are
    // "b" and "c", not "a" and "b".
    const Case cases[] = {
        {"after a line", {.limit = 2, .after = "a", .count = false}, {"b", "c"}, {}, {}},
        {"after a tie", {.limit = 5, .after = "b", .count = false}, {"c", "d", "e"}, {}, {}},
        {"after the last", {.limit = 5, .after = "e"}, {}, 5, {}},
        {"before a line", {.limit = 2, .before = "d", .count = false}, {"b", "c"}, {}, {}},
        {"before a tie", {.limit = 5, .before = "c", .count = false}, {"a", "b"}, {}, {}},
        {"before the first", {.limit = 5, .before = "a", .count = false}, {}, {}, {}},
        {"after a line without an id column", {.limit = 5, .after = "d", .count = false}, {"e"}, {}, {}},
        {"before a line without an id column", {.limit = 1, .before = "d"}, {"c"}, 5, {}},
        {"after a line the meeting lacks", {.limit = 5, .after = "zz", .count = false}, {}, {}, {}},
        {"after a partial line", {.limit = 5, .after = "p", .count = false}, {"d", "e"}, {}, {}},
        {"at a time", {.limit = 2, .at = 200}, {"b", "c"}, 5, 1},
        {"between times", {.limit = 5, .at = 201}, {"d", "e"}, 5, 3},
        {"past the end", {.limit = 5, .at = 900}, {}, 5, 5},
        {"at a time, one speaker", {.limit = 5, .speaker = "v1", .at = 150}, {"c", "d"}, 3, 1},
        {"after a line, searched", {.limit = 5, .search = "x", .after = "a"}, {"b", "d", "e"}, 4, {}},
        {"before a line, one speaker", {.limit = 5, .speaker = "v2", .before = "e", .count = false}, {"b"}, {}, {}},
    };
    for (const auto& c : cases) {
        auto p = store().list_segments_page("m1", c.query);
        ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
        Ids ids;
        for (const auto& seg : p->items) ids.push_back(seg.id);
        EXPECT_EQ(ids, c.expected) << c.name;
        EXPECT_EQ(p->total, c.total) << c.name;
        EXPECT_EQ(p->offset, c.offset) << c.name;
    }
    // The reply's form: an uncounted total is null, a time's offset is given.
    auto later = store().list_segments_page("m1", SegmentPageQuery{.limit = 1, .after = "a", .count = false});
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(nlohmann::ordered_json(*later)["total"], nullptr);
    auto at = store().list_segments_page("m1", SegmentPageQuery{.limit = 1, .at = 300});
    ASSERT_TRUE(at.has_value());
    // "a", "b" and "c" start before 300; the partial "p" at 250 does not count.
    EXPECT_EQ(nlohmann::ordered_json(*at)["offset"], 3);
}

// A page reads the meeting's lines in the order of an index: the query sorts nothing in
// a temporary b-tree, with or without the search and the speaker filter.
TEST_F(SegmentPageTest, PagesReadInIndexOrder) {
    // The SQL is spelled out here, so a change to the store's query must be repeated in these
    // strings. SQLite uses an index on an expression just when the query has the same expression,
    // which makes the exact form of the ORDER BY matter.
    const std::string final_only = "json_extract(data, '$.stability') = 'final'";
    const std::string search = " AND (json_extract(data, '$.sourceText') LIKE ?2 ESCAPE '\\'"
                               " OR COALESCE(json_extract(data, '$.polishedTarget'), json_extract(data, '$.targetText'))"
                               " LIKE ?2 ESCAPE '\\')";
    const std::string speaker = " AND CASE WHEN json_extract(data, '$.stream') = 'me' THEN 'me'\n"
                                "    ELSE COALESCE(NULLIF(json_extract(data, '$.speaker.id'), ''), 'unknown') END = ?3";
    for (const std::string& extra : {std::string(), search, search + speaker}) {
        const std::string sql = "EXPLAIN QUERY PLAN SELECT data FROM segments WHERE meeting_id = ?1 AND " + final_only +
                                extra + " ORDER BY CASE WHEN json_valid(data) THEN json_extract(data, '$.startMs') END, seq LIMIT ?4 OFFSET ?5";
        std::string plan;
        // The last column of EXPLAIN QUERY PLAN is the readable detail; the parameters can stay
        // unbound, as the query itself is not run.
        for (const auto& r : raw().rows(sql)) plan += r.back() + "\n";
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        EXPECT_NE(plan.find("segments_by_start"), std::string::npos) << plan;
    }
}

}  // namespace
}  // namespace qx::store::testing
