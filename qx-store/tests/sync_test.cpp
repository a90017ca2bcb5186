/*
 * Checks the bookkeeping that decides what still has to be uploaded and in what order. Segments
 * and meeting headers each carry a version, and marking a version as synced settles only that
 * version, so a change made in the meantime stays pending. The tests first cover segment batches
 * and their limits, then header marks and resets, then the list of meetings with work left. The
 * last ones cover summary states taken over from the server and the speaker keys used for upload.
 * Raw SQL sets up states and broken rows that the store's own calls would not produce.
 */
#include <gtest/gtest.h>

#include "qx/store/speaker_key.hpp"
#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

// A segment whose upload size is exactly `size` (at least 128).
Segment sized(std::string id, std::size_t size) {
    // An empty segment counts as 128 bytes, so the text supplies the rest: a size of 200 needs 72
    // letters. A smaller size would wrap around in the unsigned subtraction.
    Segment s;
    s.id = std::move(id);
    s.source_text = std::string(size - 128, 'a');
    return s;
}

// Adds the meeting m1, owned by u1 and started at 1, to a fresh store. Its header is at version 1
// and not yet uploaded, which the candidate tests rely on.
class SyncTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(store().insert_meeting(NewMeeting{"m1", "t", "Zoom", 1, {}, "u1"}).has_value());
    }
    // Reduces a batch to its sequence numbers, which start at 0 for each meeting. If the read
    // fails, the failure is reported and the list comes back empty.
    std::vector<std::int64_t> batch(std::uint32_t rows, std::uint64_t bytes) {
        auto b = store().pending_segments("m1", rows, bytes);
        EXPECT_TRUE(b.has_value()) << b.error().message();
        std::vector<std::int64_t> seqs;
        for (const auto& p : b.value_or(std::vector<PendingSegment>{})) seqs.push_back(p.seq);
        return seqs;
    }
    // A failed assertion here ends only this helper, not the calling test.
    void upsert(const Segment& s) { ASSERT_TRUE(store().upsert_segment("m1", s).has_value()); }
};

TEST_F(SyncTest, BatchesKeepTheirRowAndByteBudgets) {
    EXPECT_TRUE(batch(200, 1 << 18).empty());
    upsert(sized("a", 500));
    EXPECT_EQ(batch(200, 100), (std::vector<std::int64_t>{0}));  // the first row is always taken
    // Takes the first segment out of the way, so the cases below start at sequence number 1.
    ASSERT_TRUE(store().mark_segments_synced("m1", {{0, 1}}).has_value());
    upsert(sized("b", 200));
    upsert(sized("c", 200));
    upsert(sized("d", 200));
    struct Case {
        std::uint32_t rows;
        std::uint64_t bytes;
        std::vector<std::int64_t> expected;
    };
    // Three segments of 200 bytes are pending. A budget of 400 takes two and 399 only one, while
    // two rows are the limit in the fourth case although 600 bytes would fit in 1000. The largest
    // 64-bit budget must not overflow the running sum.
    const Case cases[] = {
        {200, 400, {1, 2}},  // a sum equal to the budget is still taken
        {200, 399, {1}},
        {200, 600, {1, 2, 3}},
        {2, 1000, {1, 2}},
        {1, UINT64_MAX, {1}},
        {200, UINT64_MAX, {1, 2, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(batch(c.rows, c.bytes), c.expected) << c.rows << "/" << c.bytes;
}

TEST_F(SyncTest, UploadSizeCountsTextsOnly) {
    Segment s;
    EXPECT_EQ(upload_size(s), 128U);
    s.source_text = "ab";
    // This character takes three bytes in UTF-8, so sizes are counted in bytes and not in
    // characters: 128 + 2 + 3 + 3 = 136. The speaker's name and label add nothing.
    s.target_text = "中";
    s.polished_target = "xyz";
    s.speaker = Speaker{"long speaker name", "label"};
    EXPECT_EQ(upload_size(s), 128U + 2 + 3 + 3);
}

TEST_F(SyncTest, UnreadableRowFailsTheBatchOnlyWhenReached) {
    upsert(sized("a", 200));
    upsert(sized("b", 200));
    upsert(sized("c", 200));
    // Breaks the middle row. Row 0 alone fills the 200 bytes of the first call below, so row 1
    // would not have been part of that batch.
    raw().exec("UPDATE segments SET data = 'bad' WHERE seq = 1");
    // Reached (even though the byte budget would leave it out): the batch fails.
    auto b = store().pending_segments("m1", 200, 200);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), StoreError::Kind::Serialization);
    // Not reached: rows after the row limit are not read.
    EXPECT_EQ(batch(1, 1000), (std::vector<std::int64_t>{0}));
}

TEST_F(SyncTest, MarksOnlyTheUploadedVersion) {
    Segment s = sized("them-1", 130);
    upsert(s);
    // Stands for the uploader's read: it holds version 1 while the segment is edited below.
    auto read = store().pending_segments("m1", 10, UINT64_MAX).value();
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].ver, 1);
    EXPECT_EQ(read[0].segment, s);
    // The edit keeps sequence number 0 but raises the version to 2, so the version read above is
    // out of date.
    s.polished_target = "changed after the read";
    upsert(s);  // ver 2
    // Marking version 1 succeeds but must not hide the newer text, or the edit would never be
    // uploaded.
    ASSERT_TRUE(store().mark_segments_synced("m1", {{read[0].seq, read[0].ver}}).has_value());
    EXPECT_EQ(batch(10, UINT64_MAX), (std::vector<std::int64_t>{0}));  // still pending
    // There is no segment 99. The entry is ignored and does not stop the valid one beside it.
    ASSERT_TRUE(store().mark_segments_synced("m1", {{0, 2}, {99, 1}}).has_value());
    EXPECT_TRUE(batch(10, UINT64_MAX).empty());
    // An empty list of marks is a success, so callers need no check of their own.
    EXPECT_TRUE(store().mark_segments_synced("m1", {}).has_value());
}

TEST_F(SyncTest, HeaderMarksBumpsResetsAndUploadedCheck) {
    auto uploaded = [&] {
        auto r = store().is_meeting_uploaded("m1");
        EXPECT_TRUE(r.has_value());
        return r.value_or(false);
    };
    // A new meeting has header version 1, so the header is up to date here and only the missing
    // end keeps it from counting as uploaded.
    ASSERT_TRUE(store().mark_header_synced("m1", 1).has_value());
    EXPECT_FALSE(uploaded());  // live meetings are never uploaded
    ASSERT_TRUE(store().end_meeting("m1", 10, 0, 20).has_value());  // header_ver 2
    EXPECT_FALSE(uploaded());
    ASSERT_TRUE(store().mark_header_synced("m1", 1).has_value());  // stale version: nothing
    EXPECT_FALSE(uploaded());
    ASSERT_TRUE(store().mark_header_synced("m1", 2).has_value());
    upsert(sized("them-1", 200));
    EXPECT_TRUE(uploaded());  // pending segments do not count
    // Raises the header to version 3, so the mark for version 2 no longer covers it.
    ASSERT_TRUE(store().bump_header_ver("m1").has_value());
    EXPECT_FALSE(uploaded());
    // Header and segment are both settled before the reset, so whatever is pending afterwards
    // comes from the reset.
    ASSERT_TRUE(store().mark_header_synced("m1", 3).has_value());
    ASSERT_TRUE(store().mark_segments_synced("m1", {{0, 1}}).has_value());

    // The reset makes the header and the segments pending again. It sets the synced version to 0
    // and leaves the header version at 3.
    ASSERT_TRUE(store().reset_sync("m1").has_value());
    EXPECT_FALSE(uploaded());
    EXPECT_EQ(batch(10, UINT64_MAX), (std::vector<std::int64_t>{0}));
    // A second reset changes nothing further, as the stored versions show.
    ASSERT_TRUE(store().reset_sync("m1").has_value());
    EXPECT_EQ(raw().rows("SELECT header_ver, header_synced_ver FROM meetings"),
              (std::vector<std::vector<std::string>>{{"3", "0"}}));

    // Updates to a missing meeting succeed without effect, while the question whether it is
    // uploaded reports not found.
    EXPECT_TRUE(store().bump_header_ver("ghost").has_value());
    EXPECT_TRUE(store().mark_header_synced("ghost", 1).has_value());
    auto missing = store().is_meeting_uploaded("ghost");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(to_app_error(missing.error()), (AppError{"not_found", "not found: meeting ghost"}));
}

TEST_F(SyncTest, CandidatesAreTheUsersMeetingsWithWorkOldestFirst) {
    // m1 (from SetUp, started at 1): header never uploaded.
    ASSERT_TRUE(store().insert_meeting(NewMeeting{"m0", "old", "Meet", -5, {}, "u1"}).has_value());
    ASSERT_TRUE(store().insert_meeting(NewMeeting{"done", "t", "Zoom", 2, {}, "u1"}).has_value());
    ASSERT_TRUE(store().insert_meeting(NewMeeting{"seg", "t", "Zoom", 3, {}, "u1"}).has_value());
    ASSERT_TRUE(store().insert_meeting(NewMeeting{"sum", "t", "Zoom", 4, {}, "u1"}).has_value());
    // One meeting of another user and one without an owner, both started at 0: they would come
    // before m1 if the user were not checked.
    ASSERT_TRUE(store().insert_meeting(NewMeeting{"other", "t", "Zoom", 0, {}, "u2"}).has_value());
    ASSERT_TRUE(store().insert_meeting(NewMeeting{"nobody", "t", "Zoom", 0, {}, std::nullopt}).has_value());
    // With its header uploaded and no segments, "done" has no work left. The other two get theirs
    // below: segments for "seg" and a requested summary for "sum".
    for (const char* id : {"done", "seg", "sum"}) ASSERT_TRUE(store().mark_header_synced(id, 1).has_value());
    ASSERT_TRUE(store().upsert_segment("seg", sized("a", 200)).has_value());
    ASSERT_TRUE(store().upsert_segment("seg", sized("b", 200)).has_value());
    ASSERT_TRUE(store().end_meeting("m0", 7, 0, -1).has_value());
    raw().exec("UPDATE meetings SET summary_state = 'requested' WHERE id = 'sum'");
    // A finished summary is no work, so this meeting must stay out of the list.
    raw().exec("UPDATE meetings SET summary_state = 'ready' WHERE id = 'done'");

    auto all = store().sync_candidates("u1", 20);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    std::vector<std::string> ids;
    for (const auto& c : *all) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"m0", "m1", "seg", "sum"}));
    const SyncCandidate& old = (*all)[0];
    // The meeting was stored with a start of -5, which reads back as 0.
    EXPECT_EQ(old.started_at, 0);
    EXPECT_EQ(old.duration_ms, 7);
    EXPECT_EQ(old.ended_at, std::optional<std::int64_t>(0));
    EXPECT_EQ(old.header_ver, 2);
    EXPECT_EQ(old.header_synced_ver, 0);
    EXPECT_EQ(old.summary_state, "none");
    EXPECT_EQ((*all)[1].ended_at, std::nullopt);
    // The count covers both segments added to "seg".
    EXPECT_EQ((*all)[2].pending, 2);
    EXPECT_EQ((*all)[3].summary_state, "requested");

    auto two = store().sync_candidates("u1", 2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->size(), 2U);
    // A user without meetings gets an empty list, not an error.
    EXPECT_TRUE(store().sync_candidates("u3", 20).value().empty());

    // A row that does not read comes back alone with its id and why; the others read.
    raw().exec("UPDATE meetings SET languages = '{' WHERE id = 'sum'");
    // This text is valid JSON, unlike the lone brace above, so the row fails on the language code
    // itself.
    raw().exec(R"(UPDATE meetings SET languages = '{"mine":"tlh","theirs":"en"}' WHERE id = 'seg')");
    auto broken = store().sync_candidates("u1", 20);
    ASSERT_TRUE(broken.has_value()) << broken.error().message();
    ASSERT_EQ(broken->size(), 4U);
    EXPECT_EQ((*broken)[0], old);
    // The broken meetings keep their places in the list. Their header version reads 0 although 1
    // is stored, so the other fields of such an entry must not be relied on.
    for (const std::size_t i : {2, 3}) {
        EXPECT_EQ((*broken)[i].id, i == 2 ? "seg" : "sum");
        EXPECT_TRUE((*broken)[i].unreadable.has_value());
        EXPECT_EQ((*broken)[i].header_ver, 0);
    }
    EXPECT_FALSE((*broken)[1].unreadable.has_value());
}

TEST_F(SyncTest, UploadWorkComesBeforeSummaryWorkWhichTakesTurns) {
    // m1 (from SetUp, started at 1) and m2 only wait for their summaries; m3 has a
    // segment to upload, m4 its header; m5 is a summary that is polled.
    for (const auto& [id, start] : std::vector<std::pair<const char*, std::int64_t>>{
             {"m2", 2}, {"m3", 3}, {"m4", 4}, {"m5", 5}}) {
        ASSERT_TRUE(store().insert_meeting(NewMeeting{id, "t", "Zoom", start, {}, "u1"}).has_value());
    }
    // m4 is left out on purpose: its header stays pending and makes it upload work.
    for (const char* id : {"m1", "m2", "m3", "m5"}) ASSERT_TRUE(store().mark_header_synced(id, 1).has_value());
    ASSERT_TRUE(store().upsert_segment("m3", sized("a", 200)).has_value());
    raw().exec("UPDATE meetings SET summary_state = 'requested' WHERE id IN ('m1', 'm2')");
    raw().exec("UPDATE meetings SET summary_state = 'pending' WHERE id = 'm5'");
    // Returns the ids in list order, since the order is what this test is about.
    const auto ids = [&](std::uint32_t limit, const SyncCandidateQuery& query) {
        auto got = store().sync_candidates("u1", limit, query);
        EXPECT_TRUE(got.has_value()) << got.error().message();
        std::vector<std::string> out;
        for (const auto& c : got.value_or(std::vector<SyncCandidate>{})) out.push_back(c.id);
        return out;
    };
    using Ids = std::vector<std::string>;
    // Each part is sorted by start time: m3 and m4 have uploads, then m1, m2 and m5 follow for
    // their summaries, although m1 and m2 started earlier.
    EXPECT_EQ(ids(20, {}), (Ids{"m3", "m4", "m1", "m2", "m5"}));
    EXPECT_EQ(ids(3, {}), (Ids{"m3", "m4", "m1"}));
    // The next list's summary part starts after the last one handed out, and wraps.
    EXPECT_EQ(ids(3, {.summaries_after = SyncCursor{1, "m1"}}), (Ids{"m3", "m4", "m2"}));
    EXPECT_EQ(ids(20, {.summaries_after = SyncCursor{2, "m2"}}), (Ids{"m3", "m4", "m5", "m1", "m2"}));
    // The cursor is on the last summary meeting, so the turn starts again at m1.
    EXPECT_EQ(ids(20, {.summaries_after = SyncCursor{5, "m5"}}), (Ids{"m3", "m4", "m1", "m2", "m5"}));
    // Skipped meetings take no place.
    EXPECT_EQ(ids(3, {.skipped = {"m3", "m1"}}), (Ids{"m4", "m2", "m5"}));
    // Failing meetings go after all others, in the order given, and the limit comes
    // after that order: they never crowd out a meeting that is not failing.
    EXPECT_EQ(ids(20, {.failing = {"m4", "ghost", "m3"}}), (Ids{"m1", "m2", "m5", "m4", "m3"}));
    // Five meetings compete for four places, and the one left out is m4, the last of the failing
    // ones.
    EXPECT_EQ(ids(4, {.failing = {"m3", "m4"}}), (Ids{"m1", "m2", "m5", "m3"}));
    // Only m5 is not failing, so it comes first, ahead of the failing meetings with uploads.
    EXPECT_EQ(ids(3, {.failing = {"m3", "m4", "m1", "m2"}}), (Ids{"m5", "m3", "m4"}));
    // All three together: m5 is skipped and the cursor would put m2 before m1, but m2 is failing
    // and goes last.
    EXPECT_EQ(ids(20, {.skipped = {"m5"}, .failing = {"m2"}, .summaries_after = SyncCursor{1, "m1"}}),
              (Ids{"m3", "m4", "m1", "m2"}));
}

// A stored request stays when the incoming state is "ready" but yields to "running" and "pending".
TEST_F(SyncTest, MirroredSummaryStateGivesWayToARequestOnlyForTheServersWork) {
    struct Case {
        const char* stored;
        const char* error;  // nullptr: none
        const char* incoming;
        const char* expected;
        bool changed;
    };
    // "running" is stored as "pending", so it changes nothing on a row that is already pending. A
    // state the store does not know is kept as it came, while apply_summary ignores "requested" as
    // unknown.
    const Case cases[] = {
        {"none", nullptr, "ready", "ready", true},
        {"requested", nullptr, "ready", "requested", false},
        {"requested", nullptr, "running", "pending", true},
        {"requested", nullptr, "pending", "pending", true},
        {"failed", "boom", "failed", "failed", true},  // the error is cleared
        {"ready", nullptr, "ready", "ready", false},
        {"pending", nullptr, "running", "pending", false},
        {"none", nullptr, "whatever", "whatever", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " <- " + c.incoming);
        // Writes state and error anew for each case, so no case depends on the one before. The
        // error is quoted only when there is one, since NULL must stay a keyword.
        raw().exec(std::string("UPDATE meetings SET summary_state = '") + c.stored + "', summary_error = " +
                   (c.error ? std::string("'") + c.error + "'" : std::string("NULL")));
        auto changed = store().mirror_summary_state("m1", c.incoming);
        ASSERT_TRUE(changed.has_value());
        EXPECT_EQ(*changed, c.changed);
        // The error must be gone in every case, including those where the state stays the same.
        EXPECT_EQ(raw().rows("SELECT summary_state, summary_error FROM meetings WHERE id = 'm1'"),
                  (std::vector<std::vector<std::string>>{{c.expected, "NULL"}}));
    }
    // A missing meeting counts as unchanged and is not an error.
    EXPECT_EQ(store().mirror_summary_state("ghost", "ready"), StoreResult<bool>(false));
}

TEST(SpeakerKey, UploadKeys) {
    struct Case {
        Channel stream;
        std::optional<std::string> speaker;
        std::string expected;
    };
    // The user's own channel gives "me" whatever the speaker says, and a missing or empty speaker
    // on the other channel gives "them". The cut to 16 counts characters, not bytes: the Chinese
    // key goes from 18 to 16 characters, which is 48 bytes. Spaces around a key are kept.
    const Case cases[] = {
        {Channel::Them, std::nullopt, "them"},
        {Channel::Them, "", "them"},
        {Channel::Me, "v1", "me"},
        {Channel::Them, "v1", "v1"},
        {Channel::Them, "abcdefghijklmnopqrst", "abcdefghijklmnop"},
        {Channel::Them, "说话人说话人说话人说话人说话人说话人", "说话人说话人说话人说话人说话人说"},
        {Channel::Them, " padded ", " padded "},
    };
    for (const auto& c : cases) {
        Segment s;
        s.stream = c.stream;
        // Without a value the segment has no speaker at all, which differs from the second case,
        // where the speaker exists with an empty key.
        if (c.speaker) s.speaker = Speaker{*c.speaker, std::nullopt};
        EXPECT_EQ(speaker_key(s), c.expected);
    }
}

}  // namespace
}  // namespace qx::store::testing
