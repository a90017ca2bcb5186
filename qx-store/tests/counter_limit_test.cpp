// Counters at the largest value their column can hold (only a damaged or edited file
// gets there): raising them would store a REAL, which no reader takes back, so the
// store refuses that one write and leaves every other row as it is.

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

constexpr const char* kLargest = "9223372036854775807";

class CounterLimitTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(store().insert_meeting(NewMeeting{"m1", "t", "Zoom", 1, {}, "u1"}).has_value());
        for (const char* id : {"a", "b"}) ASSERT_TRUE(store().upsert_segment("m1", final_line(id)).has_value());
    }
    // Every counter of the file as it stands, with its type.
    std::vector<std::vector<std::string>> counters() {
        auto rows =
            raw().rows("SELECT segment_id, seq, typeof(seq), ver, typeof(ver), data FROM segments ORDER BY segment_id");
        for (auto& r : raw().rows("SELECT id, header_ver, typeof(header_ver), status FROM meetings")) rows.push_back(r);
        return rows;
    }
    static void expect_refused(const StoreError& e, const std::string& what) {
        EXPECT_EQ(e.kind(), StoreError::Kind::Sqlite) << e.message();
        EXPECT_EQ(e.message(), "sqlite: " + what + " is at its largest value and is not raised");
    }
};

TEST_F(CounterLimitTest, SegmentVersionIsNotRaisedPastItsLargestValue) {
    raw().exec(std::string("UPDATE segments SET ver = ") + kLargest + " WHERE segment_id = 'a'");
    const auto before = counters();
    auto r = store().upsert_segment("m1", final_line("a", "changed"));
    ASSERT_FALSE(r.has_value());
    expect_refused(r.error(), "the version of segment a of meeting m1");
    EXPECT_EQ(counters(), before);
    // The same batch, too, refuses that line alone.
    auto failures =
        store().upsert_segments("m1", std::vector<Segment>{final_line("a", "changed"), final_line("b", "changed")});
    ASSERT_EQ(failures.size(), 1U);
    expect_refused(failures[0], "the version of segment a of meeting m1");
    EXPECT_EQ(raw().value("SELECT ver FROM segments WHERE segment_id = 'a'"), kLargest);
    EXPECT_EQ(raw().value("SELECT ver FROM segments WHERE segment_id = 'b'"), "2");
    // A copy that changes nothing of the content is still stored (its version stays).
    Segment spoken = final_line("a");
    spoken.spoken = true;
    auto same = store().upsert_segment("m1", spoken);
    ASSERT_TRUE(same.has_value()) << same.error().message();
    EXPECT_FALSE(*same);
    EXPECT_EQ(raw().value("SELECT json_extract(data, '$.spoken') FROM segments WHERE segment_id = 'a'"), "1");
}

TEST_F(CounterLimitTest, NewSegmentAfterTheLargestPositionIsRefused) {
    raw().exec(std::string("UPDATE segments SET seq = ") + kLargest + " WHERE segment_id = 'b'");
    const auto before = counters();
    auto r = store().upsert_segment("m1", final_line("c"));
    ASSERT_FALSE(r.has_value());
    expect_refused(r.error(), "the last position of meeting m1");
    EXPECT_EQ(counters(), before);
    auto failures = store().upsert_segments("m1", std::vector<Segment>{final_line("c"), final_line("a", "changed")});
    ASSERT_EQ(failures.size(), 1U);
    expect_refused(failures[0], "the last position of meeting m1");
    EXPECT_EQ(raw().value("SELECT ver FROM segments WHERE segment_id = 'a'"), "2");
    // Another meeting numbers its own segments.
    ASSERT_TRUE(store().insert_meeting(NewMeeting{"m2", "t", "Zoom", 1, {}, "u1"}).has_value());
    ASSERT_TRUE(store().upsert_segment("m2", final_line("c")).has_value());
}

TEST_F(CounterLimitTest, HeaderVersionIsNotRaisedPastItsLargestValue) {
    raw().exec(std::string("UPDATE meetings SET header_ver = ") + kLargest);
    const auto before = counters();
    auto bumped = store().bump_header_ver("m1");
    ASSERT_FALSE(bumped.has_value());
    expect_refused(bumped.error(), "the header version of meeting m1");
    auto ended = store().end_meeting("m1", 60, 1, 5000);
    ASSERT_FALSE(ended.has_value());
    expect_refused(ended.error(), "the header version of meeting m1");
    EXPECT_EQ(counters(), before);  // still live, nothing of the end written
    // A meeting that does not exist is what it was before.
    EXPECT_TRUE(store().bump_header_ver("nope").has_value());
    auto missing = store().end_meeting("nope", 60, 1, 5000);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreError::Kind::NotFound);
    // The segments still go up.
    auto pending = store().pending_segments("m1", 200, 1 << 18);
    ASSERT_TRUE(pending.has_value()) << pending.error().message();
    EXPECT_EQ(pending->size(), 2U);
}

TEST_F(CounterLimitTest, GlossaryHitCountStopsAtItsLargestValue) {
    std::vector<std::string> ids;
    for (const char* source : {"api", "sdk"}) {
        auto t = store().upsert_glossary_term(GlossaryTermInput{.source = source, .target = "x",
                                                                .source_lang = Language::En, .target_lang = Language::Zh});
        ASSERT_TRUE(t.has_value()) << t.error().message();
        ids.push_back(t->id);
    }
    raw().exec(std::string("UPDATE glossary SET hit_count = ") + kLargest + " - 1 WHERE source = 'api'");
    ASSERT_TRUE(store().add_glossary_hits({{ids[0], 3}, {ids[1], 3}}, 5000).has_value());
    EXPECT_EQ(raw().rows("SELECT source, hit_count, typeof(hit_count), last_hit FROM glossary ORDER BY source"),
              (std::vector<std::vector<std::string>>{{"api", kLargest, "integer", "5000"},
                                                      {"sdk", "3", "integer", "5000"}}));
    auto terms = store().list_glossary();
    ASSERT_TRUE(terms.has_value()) << terms.error().message();
    EXPECT_EQ(terms->size(), 2U);
}

}  // namespace
}  // namespace qx::store::testing
