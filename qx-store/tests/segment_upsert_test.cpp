/*
 * Stores transcript lines through the store and reads the rows back with raw SQL to see what was
 * written. The fixture puts meeting m1 in place and segment() builds the same baseline line for a
 * given id, so a test alters a field, hands the line in again and looks at the result. A row's ver
 * and its meeting's updated_at move when the content differs, while data follows the newest copy
 * either way. Tests that check updated_at set clock_ before each write, so the value tells which
 * write left it. The later tests hold the batch call to the same rules, line by line.
 */
#include <functional>

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

// Two calls with the same arguments give equal segments, which lets a test compare stored JSON
// with a fresh segment(id).to_json(). The line lasts 500 ms, so the default runs from 0 to 500.
// Speaker, polished target, source language, spoken flag and glossary hits stay at their defaults
// for tests to fill in.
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
        // add_meeting() goes through store(), so the base fixture has to be set up first.
        StoreTest::SetUp();
        add_meeting("m1");
    }
    void add_meeting(const std::string& id) {
        // A segment row needs its meeting: the foreign key refuses lines for an id that was not
        // inserted here.
        ASSERT_TRUE(store().insert_meeting(NewMeeting{id, "Weekly", "Zoom", 1000, {}, std::nullopt}).has_value());
    }
    // Passes on the store's answer: true for a new line or changed content, false when the content
    // is the same. It uses EXPECT because ASSERT macros need a void function; the error is
    // streamed only if the check fails, and the result is then false.
    bool upsert(const Segment& s, const std::string& meeting = "m1") {
        auto r = store().upsert_segment(meeting, s);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.value_or(false);
    }
    // seq, ver, synced_ver of one row.
    std::vector<std::string> row(const std::string& segment_id, const std::string& meeting = "m1") {
        // The ids are pasted into the SQL text, so they must not contain a single quote. Meeting
        // and segment id are both needed, as two meetings may hold the same segment id.
        auto rows = raw().rows("SELECT seq, ver, synced_ver FROM segments WHERE meeting_id = '" + meeting +
                               "' AND segment_id = '" + segment_id + "'");
        return rows.empty() ? std::vector<std::string>{} : rows[0];
    }
    // Reads m1 whatever meeting the test wrote to.
    std::int64_t updated_at() { return raw().integer("SELECT updated_at FROM meetings WHERE id = 'm1'"); }
};

TEST_F(SegmentUpsertTest, FirstSegmentIsInsertedAtSeqZero) {
    // Set after SetUp() inserted the meeting, so 5000 in updated_at can come only from the upsert.
    clock_.set_unix_ms(5000);
    EXPECT_TRUE(upsert(segment("them-1")));
    // A new row starts at seq 0 and ver 1, with synced_ver 0.
    EXPECT_EQ(row("them-1"), (std::vector<std::string>{"0", "1", "0"}));
    EXPECT_EQ(updated_at(), 5000);
    EXPECT_EQ(raw().value("SELECT data FROM segments"), segment("them-1").to_json());
}

TEST_F(SegmentUpsertTest, VersionRisesOnlyWhenContentChanges) {
    struct Case {
        // The label printed when a case fails; the cases share one loop, so the line number alone
        // would not tell them apart.
        const char* what;
        void (*change)(Segment&);
        // Whether the change counts as content, which decides the return value, the ver and
        // updated_at together.
        bool content;
    };
    // The first four leave the content as it was: stability, the spoken flag and glossary hits can
    // change without a new version. The others are content, including an optional value that
    // appears (polished target, speaker) or goes away (end).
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
        // A fresh id per case starts again at ver 1, so an earlier case cannot shift the expected
        // number.
        const std::string id = "them-" + std::to_string(++n);
        clock_.set_unix_ms(10'000);
        ASSERT_TRUE(upsert(segment(id)));
        Segment changed = segment(id);
        c.change(changed);
        // The two times tell the writes apart. A stability change returns false and leaves ver 1
        // and 10,000; moving the start from 0 to 1 returns true and gives ver 2 and 20,000.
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
    // The label goes from absent to the same text as the speaker's first field. That still counts
    // as a change, so a label may not be treated as missing because it repeats that text.
    a.speaker->label = "Anna";
    EXPECT_TRUE(upsert(a));
    // Handing in the same line a third time changes nothing, so ver stays at 2.
    EXPECT_FALSE(upsert(a));
    EXPECT_EQ(row("them-1")[1], "2");
}

TEST_F(SegmentUpsertTest, SeqFollowsFirstStorageAndIsPerMeeting) {
    add_meeting("m2");
    // Start times fall (900, 100, 50, 0) while seq must rise (0, 1, 2, 3), so numbering by start
    // time would fail here.
    ASSERT_TRUE(upsert(segment("them-1", 900)));
    ASSERT_TRUE(upsert(segment("me-2", 100)));
    ASSERT_TRUE(upsert(segment("them-3", 50)));
    Segment again = segment("them-1", 900);
    again.polished_target = "x";
    ASSERT_TRUE(upsert(again));  // keeps seq 0
    ASSERT_TRUE(upsert(segment("them-4", 0)));
    // The same segment id in m2 is a row of its own, numbered from 0 again.
    ASSERT_TRUE(upsert(segment("them-1"), "m2"));
    EXPECT_EQ(row("them-1")[0], "0");
    EXPECT_EQ(row("them-3")[0], "2");
    EXPECT_EQ(row("them-4")[0], "3");
    EXPECT_EQ(row("them-1", "m2"), (std::vector<std::string>{"0", "1", "0"}));
}

TEST_F(SegmentUpsertTest, DamagedStoredTextFailsAndLeavesTheRow) {
    ASSERT_TRUE(upsert(segment("them-1")));
    // Cuts the stored JSON short behind the store's back. The next upsert has to read it to
    // compare contents, and that is where it fails.
    raw().exec("UPDATE segments SET data = '{\"id\":' WHERE segment_id = 'them-1'");
    Segment s = segment("them-1");
    // A real content change: were the damaged text ignored, the upsert would overwrite it and
    // raise ver to 2.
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
    // The kind alone covers other database errors as well; the message shows that it was the
    // missing meeting.
    EXPECT_NE(r.error().message().find("FOREIGN KEY"), std::string::npos) << r.error().message();
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM segments"), 0);
    // The store is usable afterwards (the failed transaction was rolled back).
    EXPECT_TRUE(upsert(segment("them-1")));
}

// A session's stop hands every final line again, most of them as the writer stored them:
// those are not written at all; the others go in as single upserts would put them.
TEST_F(SegmentUpsertTest, BatchWritesOnlyTheLinesThatChanged) {
    clock_.set_unix_ms(1000);
    // These get seq 0, 1 and 2, all at ver 1.
    for (const char* id : {"them-1", "them-2", "them-3"}) ASSERT_TRUE(upsert(segment(id)));
    // The triggers note each row that is really written. Reading the table afterwards could not
    // tell an untouched row from one rewritten with the same values.
    raw().exec("CREATE TABLE writes(what TEXT);"
               "CREATE TRIGGER seg_ins AFTER INSERT ON segments BEGIN INSERT INTO writes VALUES ('insert ' || NEW.segment_id); END;"
               "CREATE TRIGGER seg_upd AFTER UPDATE ON segments BEGIN INSERT INTO writes VALUES ('update ' || NEW.segment_id); END;");
    clock_.set_unix_ms(2000);
    // One line of each sort: them-1 is identical, them-2 has new content, them-3 differs only in
    // its spoken flag, and them-4 is new.
    std::vector<Segment> finals = {segment("them-1"), segment("them-2"), segment("them-3"), segment("them-4")};
    finals[1].polished_target = "您好";
    finals[2].spoken = true;
    const auto failures = store().upsert_segments("m1", finals);
    EXPECT_TRUE(failures.empty()) << failures.front().message();
    // The rowid order is the order of writing, which follows the input. them-1 is missing because
    // it was skipped; them-3 is there although its ver stays at 1 below, since its data still had
    // to be replaced.
    EXPECT_EQ(raw().rows("SELECT what FROM writes ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{{"update them-2"}, {"update them-3"}, {"insert them-4"}}));
    EXPECT_EQ(row("them-1"), (std::vector<std::string>{"0", "1", "0"}));
    EXPECT_EQ(row("them-2"), (std::vector<std::string>{"1", "2", "0"}));
    EXPECT_EQ(row("them-3"), (std::vector<std::string>{"2", "1", "0"}));
    EXPECT_EQ(row("them-4"), (std::vector<std::string>{"3", "1", "0"}));
    for (const Segment& s : finals) {
        EXPECT_EQ(raw().value("SELECT data FROM segments WHERE segment_id = '" + s.id + "'"), s.to_json());
    }
    EXPECT_EQ(updated_at(), 2000);
}

TEST_F(SegmentUpsertTest, BatchKeepsGoingPastALineThatFails) {
    ASSERT_TRUE(upsert(segment("them-1")));
    ASSERT_TRUE(upsert(segment("them-2")));
    raw().exec("UPDATE segments SET data = '{\"id\":' WHERE segment_id = 'them-2'");
    // The damaged line sits in the middle, so the batch must keep what came before it and still
    // reach what comes after.
    std::vector<Segment> finals = {segment("them-1"), segment("them-2"), segment("them-3")};
    finals[0].polished_target = "p1";
    finals[1].polished_target = "p2";
    const auto failures = store().upsert_segments("m1", finals);
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].kind(), StoreError::Kind::Serialization);
    EXPECT_EQ(row("them-1")[1], "2");
    EXPECT_EQ(raw().value("SELECT data FROM segments WHERE segment_id = 'them-2'"), "{\"id\":");
    // them-2 keeps seq 1 despite its failure, so the new line gets 2.
    EXPECT_EQ(row("them-3"), (std::vector<std::string>{"2", "1", "0"}));
    // A meeting that does not exist: every line fails on its own and none is left behind.
    const auto orphan = store().upsert_segments("nope", std::vector<Segment>{segment("a"), segment("b")});
    // One error for each line, not one for the whole batch.
    EXPECT_EQ(orphan.size(), 2U);
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM segments WHERE meeting_id = 'nope'"), 0);
    EXPECT_TRUE(upsert(segment("them-4")));
}

TEST_F(SegmentUpsertTest, BytesThatAreNotUtf8CompareAsStored) {
    // Each text field in turn holds a byte that is not UTF-8 (stored as U+FFFD).
    const std::function<void(Segment&)> damage[] = {
        [](Segment& s) { s.source_text = "hel\xFFlo"; },
        [](Segment& s) { s.target_text = "\xC3"; },
        [](Segment& s) { s.polished_target = "ok\xFE"; },
        [](Segment& s) { s.speaker = Speaker{"spk-\x80", std::nullopt}; },
        [](Segment& s) { s.speaker = Speaker{"spk-1", "Ann\xFF"}; },
    };
    int n = 0;
    for (const auto& apply : damage) {
        const std::string id = "them-" + std::to_string(++n);
        clock_.set_unix_ms(1000 * n);
        Segment s = segment(id);
        apply(s);
        ASSERT_TRUE(upsert(s)) << id;
        // Only its glossary hits change: the same content, once in the single and once in
        // the batch upsert.
        clock_.set_unix_ms(1000 * n + 500);
        s.glossary_hits = {GlossaryHit{"t1", 0, 1}};
        EXPECT_FALSE(upsert(s)) << id;
        // A second new hit makes the line differ from the stored copy again, so the batch has
        // something to write instead of skipping an identical line.
        s.glossary_hits = {GlossaryHit{"t2", 0, 1}};
        EXPECT_TRUE(store().upsert_segments("m1", std::vector<Segment>{s}).empty()) << id;
        EXPECT_EQ(row(id)[1], "1") << id;
        EXPECT_EQ(updated_at(), 1000 * n) << id;
        // A real change still counts.
        s.end_ms = 9000;
        EXPECT_TRUE(upsert(s)) << id;
        EXPECT_EQ(row(id)[1], "2") << id;
    }
}

TEST_F(SegmentUpsertTest, MeetingInsertedLive) {
    // SetUp() alone has run, so this is the row as insert_meeting() leaves it. The values are
    // compared as text, with SQL NULL read back as "NULL"; updated_at is the fixture's time, since
    // this test does not set clock_.
    EXPECT_EQ(raw().rows("SELECT title, app_name, started_at, duration_ms, languages, speaker_count, recap, status,"
                         " updated_at, account_id, header_ver, header_synced_ver, summary_state FROM meetings"),
              (std::vector<std::vector<std::string>>{{"Weekly", "Zoom", "1000", "0", R"({"mine":"zh","theirs":"en"})",
                                                      "0", "NULL", "live", "1700000000000", "NULL", "1", "0",
                                                      "none"}}));
}

}  // namespace
}  // namespace qx::store::testing
