#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

Segment segment(std::string id, std::uint64_t start_ms = 0) {
    Segment s;
    s.id = std::move(id);
    s.stream = Channel::Them;
    s.target_lang = Language::Zh;
    s.source_text = "hello";
    s.target_text = "你好";
    s.stability = Stability::Final;
    s.start_ms = start_ms;
    s.end_ms = start_ms + 500;
    return s;
}

class SegmentUpsertTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_meeting("m1");
    }
    void add_meeting(const std::string& id) {
        ASSERT_TRUE(store().insert_meeting(NewMeeting{id, "Weekly", "Zoom", 1000, {}, std::nullopt}).has_value());
    }
    bool upsert(const Segment& s, const std::string& meeting = "m1") {
        auto r = store().upsert_segment(meeting, s);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.value_or(false);
    }
    // seq, ver, synced_ver of one row.
    std::vector<std::string> row(const std::string& segment_id, const std::string& meeting = "m1") {
        auto rows = raw().rows("SELECT seq, ver, synced_ver FROM segments WHERE meeting_id = '" + meeting +
                               "' AND segment_id = '" + segment_id + "'");
        return rows.empty() ? std::vector<std::string>{} : rows[0];
    }
    std::int64_t updated_at() { return raw().integer("SELECT updated_at FROM meetings WHERE id = 'm1'"); }
};

TEST_F(SegmentUpsertTest, FirstSegmentIsInsertedAtSeqZero) {
    clock_.set_unix_ms(5000);
    EXPECT_TRUE(upsert(segment("them-1")));
    EXPECT_EQ(row("them-1"), (std::vector<std::string>{"0", "1", "0"}));
    EXPECT_EQ(updated_at(), 5000);
    EXPECT_EQ(raw().value("SELECT data FROM segments"), segment("them-1").to_json());
}

TEST_F(SegmentUpsertTest, VersionRisesOnlyWhenContentChanges) {
    struct Case {
        const char* what;
        void (*change)(Segment&);
        bool content;
    };
    const Case cases[] = {
        {"nothing", [](Segment&) {}, false},
        {"stability", [](Segment& s) { s.stability = Stability::Partial; }, false},
        {"spoken", [](Segment& s) { s.spoken = true; }, false},
        {"glossary hits", [](Segment& s) { s.glossary_hits = {GlossaryHit{"t", 0, 1}}; }, false},
        {"polished target", [](Segment& s) { s.polished_target = "您好"; }, true},
        {"speaker appears", [](Segment& s) { s.speaker = Speaker{"v1", std::nullopt}; }, true},
        {"source language", [](Segment& s) { s.source_lang = Language::En; }, true},
        {"target language", [](Segment& s) { s.target_lang = Language::Ja; }, true},
        {"source text", [](Segment& s) { s.source_text += "!"; }, true},
        {"target text", [](Segment& s) { s.target_text += "!"; }, true},
        {"stream", [](Segment& s) { s.stream = Channel::Me; }, true},
        {"start", [](Segment& s) { s.start_ms += 1; }, true},
        {"end absent", [](Segment& s) { s.end_ms.reset(); }, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "them-" + std::to_string(++n);
        clock_.set_unix_ms(10'000);
        ASSERT_TRUE(upsert(segment(id)));
        Segment changed = segment(id);
        c.change(changed);
        clock_.set_unix_ms(20'000);
        EXPECT_EQ(upsert(changed), c.content) << c.what;
        EXPECT_EQ(row(id)[1], c.content ? "2" : "1") << c.what;
        EXPECT_EQ(updated_at(), c.content ? 20'000 : 10'000) << c.what;
        // data always holds the newest copy.
        EXPECT_EQ(raw().value("SELECT data FROM segments WHERE segment_id = '" + id + "'"), changed.to_json()) << c.what;
    }
}

TEST_F(SegmentUpsertTest, SpeakerLabelChangeCounts) {
    Segment a = segment("them-1");
    a.speaker = Speaker{"Anna", std::nullopt};
    ASSERT_TRUE(upsert(a));
    a.speaker->label = "Anna";
    EXPECT_TRUE(upsert(a));
    EXPECT_FALSE(upsert(a));
    EXPECT_EQ(row("them-1")[1], "2");
}

TEST_F(SegmentUpsertTest, SeqFollowsFirstStorageAndIsPerMeeting) {
    add_meeting("m2");
    ASSERT_TRUE(upsert(segment("them-1", 900)));
    ASSERT_TRUE(upsert(segment("me-2", 100)));
    ASSERT_TRUE(upsert(segment("them-3", 50)));
    Segment again = segment("them-1", 900);
    again.polished_target = "x";
    ASSERT_TRUE(upsert(again));  // keeps seq 0
    ASSERT_TRUE(upsert(segment("them-4", 0)));
    ASSERT_TRUE(upsert(segment("them-1"), "m2"));
    EXPECT_EQ(row("them-1")[0], "0");
    EXPECT_EQ(row("them-3")[0], "2");
    EXPECT_EQ(row("them-4")[0], "3");
    EXPECT_EQ(row("them-1", "m2"), (std::vector<std::string>{"0", "1", "0"}));
}

TEST_F(SegmentUpsertTest, DamagedStoredTextFailsAndLeavesTheRow) {
    ASSERT_TRUE(upsert(segment("them-1")));
    raw().exec("UPDATE segments SET data = '{\"id\":' WHERE segment_id = 'them-1'");
    Segment s = segment("them-1");
    s.polished_target = "p";
    auto r = store().upsert_segment("m1", s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Serialization);
    EXPECT_EQ(raw().value("SELECT data FROM segments"), "{\"id\":");
    EXPECT_EQ(row("them-1")[1], "1");
}

TEST_F(SegmentUpsertTest, UnknownMeetingFailsAndLeavesNoRow) {
    auto r = store().upsert_segment("nope", segment("them-1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_NE(r.error().message().find("FOREIGN KEY"), std::string::npos) << r.error().message();
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM segments"), 0);
    // The store is usable afterwards (the failed transaction was rolled back).
    EXPECT_TRUE(upsert(segment("them-1")));
}

TEST_F(SegmentUpsertTest, MeetingInsertedLive) {
    EXPECT_EQ(raw().rows("SELECT title, app_name, started_at, duration_ms, languages, speaker_count, recap, status,"
                         " updated_at, account_id, header_ver, header_synced_ver, summary_state FROM meetings"),
              (std::vector<std::vector<std::string>>{{"Weekly", "Zoom", "1000", "0", R"({"mine":"zh","theirs":"en"})",
                                                      "0", "NULL", "live", "1700000000000", "NULL", "1", "0",
                                                      "none"}}));
}

}  // namespace
}  // namespace qx::store::testing
