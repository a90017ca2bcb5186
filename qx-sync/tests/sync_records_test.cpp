// The shared sync records: how a failed request ends a pass, the announcement rule of
// "meeting:updated", and the wake-up signal that keeps one pending wake-up.

#include <chrono>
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

TEST(ClassifySyncFailure, MapsEachFailureAndWarnsOnlyForRetries) {
    struct Case {
        ApiError error;
        SyncStop stop;
        bool warned;
    };
    const std::vector<Case> cases = {
        {ApiError::signed_out(false), {SyncStop::SignedOut{}}, false},
        {ApiError::signed_out(true), {SyncStop::SignedOut{}}, false},
        {ApiError::network("connect failed"), {SyncStop::Retry{}}, true},
        {ApiError::server(410, "gone", 30s), {SyncStop::Deleted{}}, false},
        {ApiError::server(503, "", 120s), {SyncStop::Retry{120s}}, true},
        {ApiError::server(500, ""), {SyncStop::Retry{}}, true},
        {ApiError::server(404, "no_meeting"), {SyncStop::Retry{}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(account::describe(c.error));
        qx::testing::LogCapture logs;
        EXPECT_EQ(classify_sync_failure(c.error), c.stop);
        const auto lines = logs.find("sync: request failed, will retry");
        ASSERT_EQ(lines.size(), c.warned ? 1U : 0U);
        if (c.warned) {
            EXPECT_EQ(lines[0].target, "qx_desktop_lib::sync");
            EXPECT_EQ(*lines[0].field("error"), account::describe(c.error));
        }
    }
    EXPECT_EQ(stop_name({SyncStop::Deleted{}}), "Deleted");
}

TEST(AnnounceMeetingChange, EmitsOnlyForARealChangeAndLogsFailures) {
    qx::testing::LogCapture logs;
    qx::testing::RecordingWindowEvents windows;
    announce_meeting_change(windows, "m1", false);
    EXPECT_TRUE(windows.events().empty());
    announce_meeting_change(windows, "m\"1", true);
    EXPECT_EQ(windows.events(), (qx::testing::RecordingWindowEvents::Events{{"meeting:updated", R"("m\"1")"}}));

    announce_meeting_change(windows, "m1", std::unexpected(store::StoreError::sqlite(5, "database is locked")));
    const auto store_lines = logs.find("sync: cannot update the local queue");
    ASSERT_EQ(store_lines.size(), 1U);
    EXPECT_EQ(*store_lines[0].field("error"), "sqlite: database is locked");
    log_store_failure({});
    log_store_failure(std::unexpected(store::StoreError::io("disk full")));
    EXPECT_EQ(logs.find("sync: cannot update the local queue").size(), 2U);

    windows.refuse("window gone");
    emit_meeting_updated(windows, "m1");
    const auto emit_lines = logs.find("emit meeting updated");
    ASSERT_EQ(emit_lines.size(), 1U);
    EXPECT_EQ(*emit_lines[0].field("error"), "window gone");
}

TEST(SyncServiceWake, KeepsOnePendingWakeUpAndMergesTheRest) {
    auto [service, wakeups] = SyncService::create();
    EXPECT_EQ(wakeups.try_recv().error(), rt::TryRecvError::empty);
    service->wake();
    service->wake();
    service->wake();
    EXPECT_TRUE(wakeups.try_recv().has_value());
    EXPECT_EQ(wakeups.try_recv().error(), rt::TryRecvError::empty);
    service->wake();
    EXPECT_TRUE(wakeups.try_recv().has_value());
}

}  // namespace
}  // namespace qx::sync
