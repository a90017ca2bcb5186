// The shared sync records: how a failed request ends a pass, the announcement rule of
// "meeting:updated", and the wake-up signal that keeps one pending wake-up.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/sync/sync_records.hpp"
#include "qx/sync/sync_service.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_window_events.hpp"

namespace qx::sync {
namespace {

using namespace std::chrono_literals;
using account::ApiError;

// Each case runs through the classifier with the same request label, and the returned stop and the
// logged warning are checked together. A status alone does not decide the outcome: 403 waits 7 s
// when it carries that Retry-After, and holds back every request when its error is
// "update_required".
TEST(ClassifySyncFailure, MapsEachFailureAndWarnsOnlyForRetries) {
    struct Case {
        ApiError error;
        SyncStop stop;
        bool warned;
    };
    const std::string put = "PUT /api/v1/app/meetings/m1";
    // Builds the expected text with the same describe() as the error under test, so these cases
    // check that status and description are carried over, not how the description is worded.
    const auto skip = [&](const ApiError& e, std::uint16_t status) {
        return SyncStop{SyncStop::Skip{put, status, account::describe(e)}};
    };
    const ApiError not_found = ApiError::server(404, "no_meeting");
    const ApiError conflict = ApiError::server(409, "conflict");
    // A reply can fail with status 200 when its body does not decode. The expected Skip keeps that
    // 200, so a Skip's status is not necessarily an HTTP error code.
    const ApiError unreadable = ApiError::server(200, "decode: missing field `state`");
    const std::vector<Case> cases = {
        {ApiError::signed_out(false), {SyncStop::SignedOut{}}, false},
        {ApiError::signed_out(true), {SyncStop::SignedOut{}}, false},
        {ApiError::network("connect failed"), {SyncStop::Retry{}}, true},
        {ApiError::server(410, "gone", 30s), {SyncStop::Deleted{put}}, false},
        {ApiError::server(503, "", 120s), {SyncStop::Retry{120s}}, true},
        {ApiError::server(500, ""), {SyncStop::Retry{}}, true},
        {ApiError::server(408, ""), {SyncStop::Retry{}}, true},
        {ApiError::server(302, ""), {SyncStop::Retry{}}, true},
        // A refusal that comes with a Retry-After may pass: this meeting waits for it.
        {ApiError::server(403, "", 7s), {SyncStop::Retry{7s}}, true},
        // The rate limit and a refusal of the application itself (it must be updated)
        // speak for every request.
        {ApiError::server(429, ""), {SyncStop::Retry{std::nullopt, true}}, true},
        {ApiError::server(429, "", 30s), {SyncStop::Retry{30s, true}}, true},
        {ApiError::server(403, "update_required"), {SyncStop::Retry{std::nullopt, true}}, true},
        {ApiError::server(426, ""), {SyncStop::Retry{std::nullopt, true}}, true},
        // Refusals of this meeting's request, and a reply that does not read.
        {not_found, skip(not_found, 404), false},
        {conflict, skip(conflict, 409), false},
        {unreadable, skip(unreadable, 200), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(account::describe(c.error));
        // A new capture for each case keeps the warnings of earlier cases out of the count below.
        qx::testing::LogCapture logs;
        EXPECT_EQ(classify_sync_failure(c.error, put), c.stop);
        const auto lines = logs.find("sync: request failed, will retry");
        // This has to be an ASSERT: a missing warning must end the test before lines[0] is read.
        ASSERT_EQ(lines.size(), c.warned ? 1U : 0U);
        if (c.warned) {
            EXPECT_EQ(lines[0].target, "qx_desktop_lib::sync");
            EXPECT_EQ(*lines[0].field("error"), account::describe(c.error));
        }
    }
    EXPECT_EQ(stop_name({SyncStop::Deleted{}}), "Deleted");
    EXPECT_EQ(stop_name({SyncStop::Skip{}}), "Skip");
}

TEST(ClassifyStoreFailure, ADatabaseThatRefusesEndsTheCycleAnUnreadableRowSkipsTheMeeting) {
    // SQLite code 13 is SQLITE_FULL. The expected Retry has no delay and is not server-wide, and
    // the "mark" label does not appear in it.
    EXPECT_EQ(classify_store_failure(store::StoreError::sqlite(13, "database or disk is full"), "mark"),
              (SyncStop{SyncStop::Retry{}}));
    EXPECT_EQ(classify_store_failure(store::StoreError::io("read-only"), "mark"), (SyncStop{SyncStop::Retry{}}));
    // Here the label becomes the Skip's request. The status is 0 because no HTTP reply is
    // involved, and the error text gets its kind as a prefix.
    EXPECT_EQ(classify_store_failure(store::StoreError::serialization("bad row"), "read pending segments"),
              (SyncStop{SyncStop::Skip{"read pending segments", 0, "serialization: bad row"}}));
}

TEST(AnnounceMeetingChange, EmitsOnlyForARealChangeAndLogsFailures) {
    qx::testing::LogCapture logs;
    qx::testing::RecordingWindowEvents windows;
    announce_meeting_change(windows, "m1", false);
    EXPECT_TRUE(windows.events().empty());
    // The quote in the id shows that the payload is a JSON string: m"1 must arrive escaped and
    // inside quotes, not as raw text.
    announce_meeting_change(windows, "m\"1", true);
    EXPECT_EQ(windows.events(), (qx::testing::RecordingWindowEvents::Events{{"meeting:updated", R"("m\"1")"}}));

    // The third form of the argument is a store error in place of the changed flag, which ends up
    // as a log line.
    announce_meeting_change(windows, "m1", std::unexpected(store::StoreError::sqlite(5, "database is locked")));
    const auto store_lines = logs.find("sync: cannot update the local queue");
    ASSERT_EQ(store_lines.size(), 1U);
    EXPECT_EQ(*store_lines[0].field("error"), "sqlite: database is locked");
    // A default-constructed result is a success and logs nothing. The capture still holds the line
    // from the failed announcement above, so the one real failure here brings the count to 2.
    log_store_failure({});
    log_store_failure(std::unexpected(store::StoreError::io("disk full")));
    EXPECT_EQ(logs.find("sync: cannot update the local queue").size(), 2U);

    // From here the windows refuse events, and the refusal shows up as a log line holding its
    // reason.
    windows.refuse("window gone");
    emit_meeting_updated(windows, "m1");
    const auto emit_lines = logs.find("emit meeting updated");
    ASSERT_EQ(emit_lines.size(), 1U);
    EXPECT_EQ(*emit_lines[0].field("error"), "window gone");
}

TEST(SyncServiceWake, KeepsOnePendingWakeUpAndMergesTheRest) {
    auto [service, wakeups] = SyncService::create();
    // The expected error is "empty": no wake-up is pending before the first wake().
    EXPECT_EQ(wakeups.try_recv().error(), rt::TryRecvError::empty);
    service->wake();
    service->wake();
    service->wake();
    EXPECT_TRUE(wakeups.try_recv().has_value());
    EXPECT_EQ(wakeups.try_recv().error(), rt::TryRecvError::empty);
    // Taking the pending wake-up makes room for the next, so a wake() after the three merged ones
    // is delivered again.
    service->wake();
    EXPECT_TRUE(wakeups.try_recv().has_value());
}

}  // namespace
}  // namespace qx::sync
