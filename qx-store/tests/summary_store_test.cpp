/*
 * Checks how a meeting's stored summary state, error, document and recap change, against a real
 * SQLite file. Tests act through the store, either setting the state directly or applying a reply,
 * and then read the row over a second connection. That connection also plants values the store
 * would not write itself. The race tests use a hook that runs between the store's read and its
 * write, to show which concurrent changes make it drop a reply and which it must keep. The last
 * test covers the status shown to a given user.
 */
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/store/summary_reply.hpp"

#include "qx/testing/log_capture.hpp"
#include "store_test_access.hpp"
#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

using nlohmann::json;

// Gives each test one meeting, m1, owned by u1, whose summary state starts as "none". The helpers
// below work on that meeting, so tests that need another one call the store directly.
class SummaryStoreTest : public StoreTest {
protected:
    // The base class opens the store, so it must run before the insert.
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(store().insert_meeting(NewMeeting{"m1", "t", "Zoom", 1, {}, "u1"}).has_value());
    }
    // The indexes used by the tests follow this column order: 0 state, 1 error, 2 summary, 3
    // recap. SQL nulls arrive as the text "NULL", and each call opens a new connection, so only
    // committed changes are seen.
    std::vector<std::string> row() {
        return raw().rows("SELECT summary_state, summary_error, summary, recap FROM meetings WHERE id = 'm1'").at(0);
    }
    // Returns whether the row changed. A store error is reported as a test failure and then counts
    // as no change.
    bool apply(SummaryReply reply, bool keep_requested = false) {
        auto r = store().apply_summary("m1", reply, keep_requested);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.value_or(false);
    }
    static SummaryReply ready(const char* doc) { return SummaryReply{"ready", std::nullopt, json::parse(doc)}; }
};

TEST_F(SummaryStoreTest, SetSummaryStateReportsChanges) {
    // The new meeting already has this state, so nothing changes.
    EXPECT_FALSE(store().set_summary_state("m1", "none").value());
    EXPECT_TRUE(store().set_summary_state("m1", "requested").value());
    EXPECT_TRUE(store().is_summary_requested("m1").value());
    // "running" is stored as "pending", which the next line reads back.
    EXPECT_TRUE(store().set_summary_state("m1", "running").value());
    EXPECT_EQ(row()[0], "pending");
    raw().exec("UPDATE meetings SET summary_error = 'boom'");
    // The state stays the same, but removing the error alone counts as a change.
    EXPECT_TRUE(store().set_summary_state("m1", "pending").value());  // clears the error
    EXPECT_EQ(row()[1], "NULL");
    // Setting the state of a missing meeting just reports no change, while asking whether a
    // summary is requested gives NotFound.
    EXPECT_FALSE(store().set_summary_state("ghost", "pending").value());
    EXPECT_FALSE(store().is_summary_requested("m1").value());
    EXPECT_EQ(store().is_summary_requested("ghost").error().kind(), StoreError::Kind::NotFound);
}

TEST_F(SummaryStoreTest, ReplaceSummaryStateMovesOnlyFromTheGivenState) {
    // The stored state is "none", not "requested", so the row must stay as it is.
    EXPECT_FALSE(store().replace_summary_state("m1", "requested", "pending").value());
    EXPECT_EQ(row()[0], "none");
    raw().exec("UPDATE meetings SET summary_state = 'requested', summary_error = 'old'");
    EXPECT_TRUE(store().replace_summary_state("m1", "requested", "pending").value());
    EXPECT_EQ(row()[0], "pending");
    EXPECT_EQ(row()[1], "NULL");
    // The state matches, but with no error to clear there is nothing left to change.
    EXPECT_FALSE(store().replace_summary_state("m1", "pending", "pending").value());
    EXPECT_FALSE(store().replace_summary_state("ghost", "requested", "pending").value());
}

TEST_F(SummaryStoreTest, ReplyStatesMoveTheRow) {
    // Must exist before the first reply, whose log entry is looked up below.
    qx::testing::LogCapture logs;
    // "requested" is not accepted as the state of a reply: it is logged as unknown and the row is
    // left alone.
    EXPECT_FALSE(apply({"requested", std::nullopt, std::nullopt}));
    auto logged = logs.find("unknown summary state");
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].level, qx::log::Level::debug);
    ASSERT_NE(logged[0].field("state"), nullptr);
    EXPECT_EQ(*logged[0].field("state"), "requested");
    // This is stored as "pending", so the "pending" reply that follows finds nothing to change.
    EXPECT_TRUE(apply({"running", std::nullopt, std::nullopt}));
    EXPECT_EQ(row()[0], "pending");
    EXPECT_FALSE(apply({"pending", std::nullopt, std::nullopt}));
    EXPECT_TRUE(apply({"failed", "quota", std::nullopt}));
    EXPECT_EQ(row()[1], "quota");
    // An error text is kept with "failed" but not with "pending": "ignored" is dropped and the
    // earlier "quota" is cleared.
    EXPECT_TRUE(apply({"pending", "ignored", std::nullopt}));
    EXPECT_EQ(row()[1], "NULL");
    // "ready" without a summary and none stored: nothing to show, nothing changes.
    EXPECT_FALSE(apply({"ready", std::nullopt, std::nullopt}));
    EXPECT_TRUE(apply(ready(R"({"tldr":["A"],"title":"T"})")));
    EXPECT_EQ(row()[0], "ready");
    EXPECT_EQ(row()[2], R"({"title":"T","tldr":["A"]})");  // keys in ascending order
    EXPECT_EQ(row()[3], R"({"bullets":["A"],"actionItems":[]})");
    // The keys come in a different order than in the first reply, yet the document counts as the
    // same.
    EXPECT_FALSE(apply(ready(R"({"title":"T","tldr":["A"]})")));  // the same document again
    // A later failure keeps the summary and recap; "ready" without a summary restores the state.
    EXPECT_TRUE(apply({"failed", "x", std::nullopt}));
    EXPECT_TRUE(apply({"ready", std::nullopt, std::nullopt}));
    EXPECT_EQ(row(), (std::vector<std::string>{"ready", "NULL", R"({"title":"T","tldr":["A"]})",
                                               R"({"bullets":["A"],"actionItems":[]})"}));
    EXPECT_EQ(store().apply_summary("ghost", {"none", {}, {}}, false).error().kind(), StoreError::Kind::NotFound);
}

TEST_F(SummaryStoreTest, KeepRequestedLeavesARequestAlone) {
    ASSERT_TRUE(store().set_summary_state("m1", "requested").has_value());
    // With the flag set, even a complete summary leaves the request standing, and the caller is
    // told nothing changed.
    EXPECT_FALSE(apply(ready(R"({"tldr":["A"]})"), true));
    EXPECT_EQ(row()[0], "requested");
    EXPECT_TRUE(apply({"pending", std::nullopt, std::nullopt}, false));
}

TEST_F(SummaryStoreTest, RecapIsRebuiltKeepingTheUsersTicks) {
    ASSERT_TRUE(store().insert_meeting(NewMeeting{"m2", "t", "Zoom", 1, {Language::En, Language::De}, {}}).has_value());
    Segment s;
    // This segment gives v1 the label "Anna", which the new recap should show as the owner. No
    // segment names v5.
    s.id = "them-1";
    s.stream = Channel::Them;
    s.speaker = Speaker{"v1", "Anna"};
    s.stability = Stability::Final;
    ASSERT_TRUE(store().upsert_segment("m2", s).has_value());
    // Written directly so that the old recap has ticks. Its "Same" has no owner, so the tick can
    // only carry over by text, and "Gone" has no counterpart in the new summary.
    raw().exec(R"(UPDATE meetings SET recap = '{"bullets":["old"],"actionItems":[)"
               R"({"owner":null,"text":"Same","due":null,"done":true},{"owner":null,"text":"Gone","due":null,"done":true}]}' WHERE id = 'm2')");
    auto r = store().apply_summary(
        "m2", ready(R"({"action_items":[{"task":"Same","owner":"v1"},{"task":"New","owner":"me"},{"task":"X","owner":"v5"}]})"),
        false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(raw().value("SELECT recap FROM meetings WHERE id = 'm2'"),
              R"({"bullets":[],"actionItems":[{"owner":"Anna","text":"Same","due":null,"done":true},)"
              R"({"owner":"Me","text":"New","due":null,"done":false},{"owner":null,"text":"X","due":null,"done":false}]})");
}

TEST_F(SummaryStoreTest, LostRaceChangesNothing) {
    ASSERT_TRUE(store().set_summary_state("m1", "pending").has_value());
    // The user asks for a summary between the reply's read and its write.
    StoreTestAccess::set_after_summary_read(store(), [this] { (void)store().set_summary_state("m1", "requested"); });
    // The reply read "pending" but finds "requested" when writing, so it is dropped whole,
    // although the flag to keep requests is off here.
    EXPECT_FALSE(apply(ready(R"({"tldr":["A"]})")));
    EXPECT_EQ(row(), (std::vector<std::string>{"requested", "NULL", "NULL", "NULL"}));
    StoreTestAccess::set_after_summary_read(store(), [this] { (void)store().set_summary_state("m1", "none"); });
    EXPECT_FALSE(apply({"failed", "late", std::nullopt}));
    EXPECT_EQ(row()[0], "none");
}

TEST_F(SummaryStoreTest, ATickStoredWhileANewSummaryIsAppliedSurvives) {
    ASSERT_TRUE(apply(ready(R"({"action_items":[{"task":"Send notes"},{"task":"Book room"}]})")));
    // The user ticks an item between the reply's read and its write, once.
    bool ticked = false;
    // The hook may run again if the store repeats its read. The exchange returns the old value, so
    // only the first run sets the tick.
    StoreTestAccess::set_after_summary_read(store(), [&] {
        if (std::exchange(ticked, true)) return;
        ASSERT_TRUE(store().set_action_item_done("m1", 0, true).has_value());
    });
    EXPECT_TRUE(apply(ready(R"({"tldr":["A"],"action_items":[{"task":"Send notes"},{"task":"Book room"}]})")));
    EXPECT_TRUE(ticked);
    EXPECT_EQ(row()[0], "ready");
    EXPECT_EQ(row()[2], R"({"action_items":[{"task":"Send notes"},{"task":"Book room"}],"tldr":["A"]})");
    // The result must hold both the new bullet and the tick. A recap built from the first read
    // alone would show "done":false for "Send notes".
    EXPECT_EQ(row()[3], R"({"bullets":["A"],"actionItems":[{"owner":null,"text":"Send notes","due":null,"done":true},)"
                        R"({"owner":null,"text":"Book room","due":null,"done":false}]})");
}

TEST_F(SummaryStoreTest, UnreadableStoredDocumentsFailBeforeWriting) {
    // A lone brace is not valid JSON. The call must fail even though the new document would
    // replace the stored one.
    raw().exec("UPDATE meetings SET summary = '{', summary_state = 'pending'");
    auto r = store().apply_summary("m1", ready(R"({"tldr":["A"]})"), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Serialization);
    // The summary is cleared so that only the unreadable recap can cause the second error.
    raw().exec("UPDATE meetings SET summary = NULL, recap = 'x'");
    EXPECT_EQ(store().apply_summary("m1", ready(R"({"tldr":["A"]})"), false).error().kind(),
              StoreError::Kind::Serialization);
    // Neither failed call moved the state to "ready".
    EXPECT_EQ(row()[0], "pending");
}

TEST_F(SummaryStoreTest, SummaryStatusForTheSignedInUser) {
    ASSERT_TRUE(store().insert_meeting(NewMeeting{"local", "t", "Zoom", 1, {}, {}}).has_value());
    auto status = [&](const char* id, std::optional<std::string_view> user) {
        auto s = store().summary_status(id, user);
        EXPECT_TRUE(s.has_value());
        return s.value_or(SummaryStatus{});
    };
    // After state and error, the flags are synced, offline, otherAccount and uploading. A meeting
    // without an owner is not synced, so its stored state shows directly.
    EXPECT_EQ(status("local", "u1"), (SummaryStatus{SummaryState::None, {}, false, false, false, false}));
    // Owned, header not uploaded: shown pending, uploading.
    EXPECT_EQ(status("m1", "u1"), (SummaryStatus{SummaryState::Pending, {}, true, false, false, true}));
    // For u2 the meeting belongs to another account and does not count as uploading. With nobody
    // signed in, neither flag is set.
    EXPECT_EQ(status("m1", "u2"), (SummaryStatus{SummaryState::Pending, {}, true, false, true, false}));
    EXPECT_EQ(status("m1", std::nullopt), (SummaryStatus{SummaryState::Pending, {}, true, false, false, false}));
    // Once header version 1 is marked, the stored state "none" shows through again.
    ASSERT_TRUE(store().mark_header_synced("m1", 1).has_value());
    EXPECT_EQ(status("m1", "u1"), (SummaryStatus{SummaryState::None, {}, true, false, false, false}));
    Segment s;
    s.id = "them-1";
    ASSERT_TRUE(store().upsert_segment("m1", s).has_value());
    EXPECT_TRUE(status("m1", "u1").uploading);  // a pending segment
    // Written directly because set_summary_state would turn "running" into "pending".
    raw().exec("UPDATE meetings SET summary_state = 'running', summary_error = 'e'");
    EXPECT_EQ(status("m1", "u1").state, SummaryState::Running);
    EXPECT_EQ(status("m1", "u1").error, "e");
    // The ordered JSON type keeps insertion order, so the comparison also fixes the order of the
    // fields.
    nlohmann::ordered_json j = status("m1", "u1");
    EXPECT_EQ(j.dump(), R"({"state":"running","error":"e","synced":true,"offline":false,"otherAccount":false,"uploading":true})");
    EXPECT_EQ(to_app_error(store().summary_status("ghost", {}).error()).code, "not_found");
}

}  // namespace
}  // namespace qx::store::testing
