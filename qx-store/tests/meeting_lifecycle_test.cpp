/*
 * Checks how a meeting ends, is deleted, or is recovered after a run that was cut short, and how
 * speakers are counted. Tests insert meetings, which start out live, add segments through the
 * store, and then read the meeting's columns with raw SQL, so that the stored values themselves
 * are compared, header_ver included. Recovery is checked against figures derived from the
 * segments: the furthest segment time gives the duration, and the meeting's start plus that
 * duration gives the end.
 */
#include <gtest/gtest.h>

#include "qx/store/speaker_count.hpp"
#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

// Builds a final segment without storing it. Callers pass {} or nullopt for a missing speaker or
// end; a missing speaker leaves the field unset, which differs from a speaker with an empty key.
Segment seg(std::string id, Channel stream, std::optional<std::string> speaker, std::uint64_t start,
            std::optional<std::uint64_t> end) {
    Segment s;
    s.id = std::move(id);
    s.stream = stream;
    if (speaker) s.speaker = Speaker{*speaker, std::nullopt};
    s.target_lang = Language::En;
    s.stability = Stability::Final;
    s.start_ms = start;
    s.end_ms = end;
    return s;
}

class MeetingLifecycleTest : public StoreTest {
protected:
    void add(const std::string& id, std::int64_t started_at = 1000) {
        ASSERT_TRUE(store().insert_meeting(NewMeeting{id, "t", "Zoom", started_at, {}, std::nullopt}).has_value());
    }
    // Reads the columns as text in the order of the SELECT, so index 0 is the status and index 5
    // is header_ver. A missing meeting gives an empty list, which fails a comparison with the
    // expected values.
    std::vector<std::string> meeting(const std::string& id) {
        auto rows = raw().rows("SELECT status, duration_ms, speaker_count, ended_at, updated_at, header_ver"
                               " FROM meetings WHERE id = '" + id + "'");
        return rows.empty() ? std::vector<std::string>{} : rows[0];
    }
};

TEST(SpeakerCount, CountsDistinctKeys) {
    struct Case {
        std::vector<Segment> segments;
        std::uint32_t expected;
    };
    // The Me stream is one speaker whatever key its segments carry, hence 1 for the second case.
    // The third has me, v1 and v2: the repeated v1 adds nothing, and neither does a Them segment
    // without a speaker.
    const Case cases[] = {
        {{}, 0},
        {{seg("me-1", Channel::Me, std::nullopt, 0, {}), seg("me-2", Channel::Me, "x", 0, {})}, 1},
        {{seg("me-1", Channel::Me, std::nullopt, 0, {}), seg("them-2", Channel::Them, "v1", 0, {}),
          seg("them-3", Channel::Them, "v2", 0, {}), seg("them-4", Channel::Them, "v1", 0, {}),
          seg("them-5", Channel::Them, std::nullopt, 0, {})},
         3},
        {{seg("them-1", Channel::Them, std::nullopt, 0, {})}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(speaker_count(c.segments), c.expected);
}

TEST_F(MeetingLifecycleTest, EndTwiceRaisesHeaderVersionTwice) {
    add("m1");
    ASSERT_TRUE(store().end_meeting("m1", 60'000, 2, 61'000).has_value());
    // The last argument, 61'000, lands in both ended_at and updated_at. header_ver goes from 1 at
    // the insert to 2 here.
    EXPECT_EQ(meeting("m1"), (std::vector<std::string>{"ended", "60000", "2", "61000", "61000", "2"}));
    ASSERT_TRUE(store().end_meeting("m1", 70'000, 3, 71'000).has_value());
    // Ending an ended meeting is no error: the new figures replace the old ones and the version
    // rises again.
    EXPECT_EQ(meeting("m1"), (std::vector<std::string>{"ended", "70000", "3", "71000", "71000", "3"}));
}

TEST_F(MeetingLifecycleTest, MissingMeetingIsNotFound) {
    // Both calls run before the loop body does, and must report the missing meeting in the same
    // way.
    for (auto r : {store().end_meeting("ghost", 1, 1, 1), store().delete_meeting("ghost")}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "not found: meeting ghost");
        EXPECT_EQ(to_app_error(r.error()).code, "not_found");
    }
}

TEST_F(MeetingLifecycleTest, DeleteRemovesSegmentsAndListingKeepsSeqOrder) {
    add("m1");
    add("m2");
    ASSERT_TRUE(store().upsert_segment("m1", seg("them-1", Channel::Them, {}, 900, 1000)).has_value());
    ASSERT_TRUE(store().upsert_segment("m1", seg("them-2", Channel::Them, {}, 100, 200)).has_value());
    // The same segment id as in m1: ids need to be unique within one meeting only, and this row
    // has to outlive the deletion of m1.
    ASSERT_TRUE(store().upsert_segment("m2", seg("them-1", Channel::Them, {}, 0, 1)).has_value());
    auto list = store().list_segments("m1");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2U);
    EXPECT_EQ((*list)[0].id, "them-1");  // first stored, despite the later start
    // An unknown meeting lists as empty, where ending or deleting one is an error.
    EXPECT_TRUE(store().list_segments("nope").value().empty());

    ASSERT_TRUE(store().delete_meeting("m1").has_value());
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM segments WHERE meeting_id = 'm1'"), 0);
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM segments"), 1);
}

TEST_F(MeetingLifecycleTest, RecoveryEndsInterruptedMeetingsFromTheirSegments) {
    // Later than the times expected below, which shows that recovery takes the end and the update
    // time from the meeting's own data and not from the clock.
    clock_.set_unix_ms(50'000);
    add("with-segments", 10'000);
    add("empty", 20'000);
    add("negative-start", -5);
    ASSERT_TRUE(store().upsert_segment("with-segments", seg("them-1", Channel::Them, "v1", 1000, 5000)).has_value());
    ASSERT_TRUE(store().upsert_segment("with-segments", seg("me-2", Channel::Me, {}, 6000, 12'000)).has_value());
    // No end is given, so this segment reaches 9000 by its start, short of the 12'000 that me-2
    // reaches.
    ASSERT_TRUE(store().upsert_segment("with-segments", seg("them-3", Channel::Them, "v2", 9000, {})).has_value());
    ASSERT_TRUE(store().upsert_segment("negative-start", seg("me-1", Channel::Me, {}, 300, {})).has_value());
    // An ended meeting is left alone.
    add("ended");
    ASSERT_TRUE(store().end_meeting("ended", 5, 0, 6).has_value());

    auto ended = store().recover_interrupted_meetings();
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    EXPECT_EQ(ended->ended, 3U);
    EXPECT_TRUE(ended->failed.empty());
    // Started at 10'000 and lasting 12'000 gives an end of 22'000; the speakers are v1, me and v2.
    EXPECT_EQ(meeting("with-segments"), (std::vector<std::string>{"ended", "12000", "3", "22000", "22000", "2"}));
    // Without segments the duration is 0 and the meeting ends where it started.
    EXPECT_EQ(meeting("empty"), (std::vector<std::string>{"ended", "0", "0", "20000", "20000", "2"}));
    // The lone segment has no end, so its start, 300, is the duration. The end is 300 and not 295,
    // so the start of -5 counts as 0.
    EXPECT_EQ(meeting("negative-start"), (std::vector<std::string>{"ended", "300", "1", "300", "300", "2"}));
    // Still the version that end_meeting gave it; recovery would have raised it to 3.
    EXPECT_EQ(meeting("ended")[5], "2");
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM segments"), 4);  // nothing deleted
    // Nothing is left to recover.
    EXPECT_EQ(store().recover_interrupted_meetings().value().ended, 0U);
}

// The wall clock was set back after the crash: the meeting's last update lies in the
// future, and it is still an interrupted meeting of the earlier run.
TEST_F(MeetingLifecycleTest, RecoveryEndsMeetingsLastUpdatedAfterTheClockNow) {
    clock_.set_unix_ms(10'000'000);
    add("crashed", 9'000'000);
    ASSERT_TRUE(store().upsert_segment("crashed", seg("them-1", Channel::Them, {}, 0, 4000)).has_value());
    // An hour back: now is 6'400'000, before the meeting even started.
    clock_.set_unix_ms(10'000'000 - 3'600'000);

    auto r = store().recover_interrupted_meetings();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->ended, 1U);
    // 9'000'000 plus 4000 gives the end, although that lies after the clock's present time. The
    // count is 0 because the segment has no speaker.
    EXPECT_EQ(meeting("crashed"), (std::vector<std::string>{"ended", "4000", "0", "9004000", "9004000", "2"}));
}

// A meeting that cannot be read stays live; those before and after it are ended.
TEST_F(MeetingLifecycleTest, RecoveryGoesOnPastAnUnreadableMeeting) {
    clock_.set_unix_ms(1000);
    add("a", 1);
    add("b", 2);
    add("c", 3);
    ASSERT_TRUE(store().upsert_segment("b", seg("them-1", Channel::Them, {}, 0, 10)).has_value());
    // Damages the stored document behind the store's back. b starts between a and c, so there is a
    // readable meeting on either side.
    raw().exec("UPDATE segments SET data = 'not json' WHERE meeting_id = 'b'");

    auto r = store().recover_interrupted_meetings();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->ended, 2U);
    // The call itself succeeds; a meeting it could not end is listed here by id, together with its
    // error.
    ASSERT_EQ(r->failed.size(), 1U);
    EXPECT_EQ(r->failed[0].first, "b");
    EXPECT_EQ(r->failed[0].second.kind(), StoreError::Kind::Serialization);
    EXPECT_EQ(meeting("a")[0], "ended");
    EXPECT_EQ(meeting("b")[0], "live");
    EXPECT_EQ(meeting("c")[0], "ended");
}

}  // namespace
}  // namespace qx::store::testing
