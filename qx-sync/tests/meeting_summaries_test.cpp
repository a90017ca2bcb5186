// The two summary commands' work against a fake product server: who may ask, when the
// request is sent or left for the sync worker, how the server's answers and refusals
// become the status, the stored state and "meeting:updated", and the worker's wake-ups.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/sync/meeting_summaries.hpp"
#include "sync_fixture.hpp"

namespace qx::sync::testing {
namespace {

using namespace std::chrono_literals;
using store::SummaryState;
using store::SummaryStatus;

// The limit itself is outside the window: 599,999 ms after the end is recent and 600,000 ms is
// not. An end that lies in the future counts as recent, so a clock that was set back does not
// close the window, and a meeting without an end is never recent.
TEST(EndedRecently, IsTrueForLessThanTenMinutesAfterTheEnd) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        std::optional<std::int64_t> end;
        std::int64_t now;
        bool recent;
    };
    const Case cases[] = {
        {now - 599'999, now, true}, {now - 600'000, now, false}, {std::nullopt, now, false},
        {now + 5'000, now, true},   {now, -1, true},             {0, now, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ended_recently(c.end, c.now), c.recent) << c.end.value_or(-1) << " " << c.now;
    // The id goes into the path as it stands; the space is not escaped.
    EXPECT_EQ(summary_path("m 1"), "/api/v1/app/meetings/m 1/summary");
}

// Runs the commands on the fixture's store and account, but keeps the receiving end of the
// worker's channel itself. No worker acts on the wake-ups, so a test sees exactly what the command
// alone did to the row, the server and the channel.
class SummaryCommandsTest : public SyncTest {
protected:
    SummaryCommandsTest() {
        auto [service, rx] = SyncService::create();
        services.emplace(SummaryServices{store, *account, service});
        wakeups = std::move(rx);
    }

    // An ended meeting of `owner` whose header and segments are on the server.
    void uploaded_meeting(const std::string& id, std::optional<std::string> owner = "u1") {
        // The marks must name the current versions, or the meeting still counts as uploading. The
        // one segment has seq 0 at version 1; the header starts at version 1 and ending the
        // meeting raises it to 2, hence the 2 below.
        add_meeting(id, std::move(owner));
        add_segments(id, 1);
        end_meeting(id);
        ASSERT_TRUE(store->mark_segments_synced(id, {{0, 1}}).has_value());
        ASSERT_TRUE(store->mark_header_synced(id, 2).has_value());
    }
    SummaryResult request(const std::string& id) { return run(request_meeting_summary(*services, id)); }
    SummaryResult refresh(const std::string& id) { return run(refresh_meeting_summary(*services, id)); }
    // Whether the worker was woken since the last look.
    bool woken() { return wakeups.try_recv().has_value(); }
    // What the page is told about a meeting of the signed-in user, where synced is true even while
    // the upload is still going on. Tests set the remaining fields, such as offline or error, on
    // the returned copy.
    SummaryStatus status(SummaryState state, bool uploading = false) {
        return SummaryStatus{.state = state, .synced = true, .uploading = uploading};
    }

    std::optional<SummaryServices> services;
    rt::MpscReceiver<SyncWake> wakeups;
};

// A request for such a meeting is an error, while a refresh succeeds and describes the situation
// in its status. Only an id the store does not know fails in both commands. Since uploaded_meeting
// marks both meetings as synced, the owner alone is what decides here.
TEST_F(SummaryCommandsTest, MeetingsOffTheUsersAccountAreRefusedAndLeftAlone) {
    uploaded_meeting("solo", std::nullopt);
    uploaded_meeting("theirs", "u2");
    EXPECT_EQ(request("solo").error(), (AppError{"summary.not_synced", "recorded signed out; not on the server"}));
    EXPECT_EQ(request("theirs").error(), (AppError{"summary.other_account", "recorded with another account"}));
    EXPECT_EQ(refresh("solo").value(), SummaryStatus{});
    EXPECT_EQ(refresh("theirs").value(), (SummaryStatus{.synced = true, .other_account = true}));
    EXPECT_EQ(request("ghost").error(), (AppError{"not_found", "not found: meeting ghost"}));
    EXPECT_EQ(refresh("ghost").error().code, "not_found");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(woken());
    EXPECT_TRUE(updates().empty());
}

TEST_F(SummaryCommandsTest, SignedOutRefreshIsOfflineAndARequestIsRefusedByTheServer) {
    uploaded_meeting("m1");
    server.route("POST", summary_of("m1"), HttpReply::json(401, R"({"error":{"code":"unauthorized"}})"));
    // With no account signed in, the refresh answers from the stored row without asking the
    // server. The request is still sent, but without a token, and the server's 401 is what turns
    // into the command's error.
    sign_in(std::nullopt);
    SummaryStatus offline = status(SummaryState::None);
    offline.offline = true;
    EXPECT_EQ(refresh("m1").value(), offline);
    EXPECT_TRUE(server.requests().empty());

    const auto refused = request("m1");
    EXPECT_EQ(refused.error(), (AppError{"account.signed_out", "summary request refused: SignedOut { replaced: false }"}));
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].header("authorization"), nullptr);
}

// The stored state and the reported one differ on purpose: the row says "requested" until somebody
// sends the request, while the page already sees Pending together with the uploading flag.
TEST_F(SummaryCommandsTest, WhileUploadingTheRequestIsRecordedForTheWorker) {
    add_meeting("m1");
    add_segments("m1", 2);
    const SummaryStatus expected = status(SummaryState::Pending, true);
    EXPECT_EQ(request("m1").value(), expected);
    EXPECT_EQ(column("m1", "summary_state"), "requested");
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("m1")"}));
    EXPECT_TRUE(woken());

    // Asked again: nothing changes, nothing is announced, the worker is woken again.
    EXPECT_EQ(request("m1").value(), expected);
    EXPECT_EQ(updates().size(), 1U);
    EXPECT_TRUE(woken());
    // A refresh only wakes the worker.
    EXPECT_EQ(refresh("m1").value(), expected);
    EXPECT_TRUE(woken());
    EXPECT_TRUE(server.requests().empty());

    // Ended but its header not up yet: recorded as well.
    end_meeting("m1");
    // Both segments are up now, so only the header is behind: ending the meeting made it version 2
    // and the server is set to have version 1. The row goes back to 'none' so that the next
    // request has something to record again.
    ASSERT_TRUE(store->mark_segments_synced("m1", {{0, 1}, {1, 1}}).has_value());
    raw_sql("UPDATE meetings SET summary_state = 'none', header_synced_ver = 1");
    EXPECT_EQ(request("m1").value(), status(SummaryState::Pending, true));
    EXPECT_TRUE(server.requests().empty());
}

// With everything uploaded the command sends the request itself instead of leaving it to the
// worker. The server's "running" is stored as "pending", and the worker is woken all the same.
TEST_F(SummaryCommandsTest, AnUploadedMeetingsRequestIsSentAndItsReplyStored) {
    uploaded_meeting("m1");
    server.route("POST", summary_of("m1"), HttpReply::json(200, R"({"state":"running"})"));
    EXPECT_EQ(request("m1").value(), status(SummaryState::Pending));
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].body, "{}");
    EXPECT_EQ(column("m1", "summary_state"), "pending");
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("m1")"}));
    EXPECT_TRUE(woken());
}

// A request the worker has not sent yet, then sent by the command: a success reply
// the store cannot take leaves it pending, so that the worker does not send it again.
TEST_F(SummaryCommandsTest, ARequestAnsweredWithASuccessIsNeverLeftForTheWorkerToSendAgain) {
    // Three successes that cannot be stored as they are: "ready" without the notes, a state the
    // client does not know, and a body without a state.
    const std::vector<HttpReply> replies = {HttpReply::json(200, R"({"state":"ready"})"),
                                            HttpReply::json(200, R"({"state":"written"})"),
                                            HttpReply::json(200, R"({"summary":{}})")};
    int n = 0;
    for (const auto& reply : replies) {
        const std::string id = "m" + std::to_string(n++);
        SCOPED_TRACE(id);
        uploaded_meeting(id);
        // Puts the row into the state a request made during the upload would have left, now that
        // the upload is complete.
        raw_sql("UPDATE meetings SET summary_state = 'requested' WHERE id = '" + id + "'");
        server.route("POST", summary_of(id), reply);
        const auto result = request(id);
        EXPECT_EQ(column(id, "summary_state"), "pending");
        // The command may still report an error for a reply it cannot read, so only the stored
        // state is checked for each reply. Where it does return a status, that status has to agree
        // with the row.
        if (result) {
            EXPECT_EQ(*result, status(SummaryState::Pending));
        }
    }
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("m0")", R"("m1")", R"("m2")"}));
}

// A state from which the page offers the request: after any success reply the request
// counts as taken, so a reply the store cannot take leaves it pending, not offered again.
TEST_F(SummaryCommandsTest, ARequestFromAnyOfferedStateIsPendingAfterAnySuccessReply) {
    const std::vector<HttpReply> replies = {HttpReply::json(200, R"({"state":"ready"})"),
                                            HttpReply::text(200, "OK"), HttpReply::text(202, "")};
    // The counter runs on across both loops, so the ids are none0 to none2, failed3 to failed5 and
    // skipped6 to skipped8 and no meeting is used twice.
    int n = 0;
    for (const char* prior : {"none", "failed", "skipped"}) {
        for (const auto& reply : replies) {
            const std::string id = std::string(prior) + std::to_string(n++);
            SCOPED_TRACE(id);
            uploaded_meeting(id);
            raw_sql("UPDATE meetings SET summary_state = '" + std::string(prior) + "', summary_error = 'x' WHERE id = '" +
                    id + "'");
            server.route("POST", summary_of(id), reply);
            // Forgets the announcements of the earlier rounds, so that the check below sees this
            // meeting's alone.
            windows->clear();
            (void)request(id);
            EXPECT_EQ(column(id, "summary_state"), "pending");
            EXPECT_EQ(updates(), (std::vector<std::string>{"\"" + id + "\""}));
        }
    }
    // A state set meanwhile (here a summary that is ready) is not overwritten.
    uploaded_meeting("ready");
    raw_sql("UPDATE meetings SET summary_state = 'ready' WHERE id = 'ready'");
    server.route("POST", summary_of("ready"), HttpReply::text(200, "OK"));
    (void)request("ready");
    EXPECT_EQ(column("ready", "summary_state"), "ready");
}

// The two answers are repaired differently. A 404 means the server has nothing, whatever code
// comes with it, so the header and the segments are all queued again. A 409 with meeting_not_ended
// means only the end is unknown there, so the header's version is raised and the header alone goes
// up again.
TEST_F(SummaryCommandsTest, AMeetingTheServerLostOrThinksRunningIsQueuedAgain) {
    uploaded_meeting("lost");
    uploaded_meeting("running");
    server.route("POST", summary_of("lost"), HttpReply::json(404, R"({"error":{"code":"meeting_not_ended"}})"));
    server.route("POST", summary_of("running"), HttpReply::json(409, R"({"error":{"code":"meeting_not_ended"}})"));

    EXPECT_EQ(request("lost").value(), status(SummaryState::Pending, true));
    EXPECT_EQ(pending_count("lost"), 1);
    EXPECT_EQ(column("lost", "header_synced_ver"), "0");
    EXPECT_EQ(column("lost", "summary_state"), "requested");
    EXPECT_EQ(logs.find("summary request: the meeting is not on the server; uploading it again").size(), 1U);

    EXPECT_EQ(request("running").value(), status(SummaryState::Pending, true));
    // The header was at version 2 and marked as synced at 2; version 3 makes it due again without
    // touching the segments.
    EXPECT_EQ(column("running", "header_ver"), "3");
    EXPECT_EQ(column("running", "summary_state"), "requested");
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("lost")", R"("running")"}));
}

TEST_F(SummaryCommandsTest, RefusalsBecomeTheirCommandErrors) {
    struct Case {
        HttpReply reply;
        std::string code;
        std::string error_text;
    };
    // The status is looked at before the code: no_transcript with 429 is a rate limit, and only
    // with 422 does it mean that there is no transcript. A dropped connection is reported as
    // offline, any other failure here as unavailable. An empty error_text means that only the
    // message's prefix is checked.
    const std::vector<Case> cases = {
        {HttpReply::json(429, R"({"error":{"code":"no_transcript"}})"), "summary.rate_limited",
         R"(Server { status: 429, code: "no_transcript", retry_after: None })"},
        {HttpReply::json(422, R"({"error":{"code":"no_transcript"}})"), "summary.no_transcript",
         R"(Server { status: 422, code: "no_transcript", retry_after: None })"},
        {HttpReply::json(500, "{}"), "summary.unavailable", R"(Server { status: 500, code: "", retry_after: None })"},
        {HttpReply::json(200, R"({"summary":{}})"), "summary.unavailable", ""},
        {HttpReply::dropped(), "summary.offline", ""},
    };
    // The ids follow the order of the cases. "m3" in the checks below is the 200 reply without a
    // state, so moving a case means changing that id too.
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "m" + std::to_string(n++);
        SCOPED_TRACE(id);
        uploaded_meeting(id);
        server.route("POST", summary_of(id), c.reply);
        const auto result = request(id);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_TRUE(result.error().message.starts_with("summary request refused: ")) << result.error().message;
        if (!c.error_text.empty()) {
            EXPECT_EQ(result.error().message, "summary request refused: " + c.error_text);
        }
        // The server took the request whose reply does not read: it is not offered again.
        EXPECT_EQ(column(id, "summary_state"), id == "m3" ? "pending" : "none");
    }
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("m3")"}));
}

TEST_F(SummaryCommandsTest, RefreshReadsTheServersProgress) {
    uploaded_meeting("m1");
    raw_sql("UPDATE meetings SET summary_state = 'pending'");
    // The replies are used in this order, one for each refresh. Running is only passed on to the
    // page and the row stays "pending" without an announcement; the failure changes the row and is
    // announced.
    server.route("GET", summary_of("m1"),
                 {HttpReply::json(200, R"({"state":"running"})"), HttpReply::json(200, R"({"state":"failed","error":"too_short"})")});
    EXPECT_EQ(refresh("m1").value(), status(SummaryState::Running));
    EXPECT_EQ(column("m1", "summary_state"), "pending");
    EXPECT_TRUE(updates().empty());

    SummaryStatus failed = status(SummaryState::Failed);
    failed.error = "too_short";
    EXPECT_EQ(refresh("m1").value(), failed);
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("m1")"}));
    EXPECT_FALSE(woken());
}

TEST_F(SummaryCommandsTest, RefreshNeverFailsBecauseOfTheServer) {
    struct Case {
        HttpReply reply;
        bool offline;
        const char* logged;  // the log message expected
        log::Level level;
    };
    // Only a missing answer sets the offline flag. Any answer with an error status, even a 401,
    // leaves the flag off and the stored state as it was.
    const std::vector<Case> cases = {
        {HttpReply::dropped(), true, "summary refresh: offline", log::Level::info},
        {HttpReply::json(404, "{}"), false, "summary refresh: the meeting is not on the server", log::Level::warn},
        {HttpReply::json(503, "{}"), false, "summary refresh failed", log::Level::warn},
        {HttpReply::json(401, "{}"), false, "summary refresh failed", log::Level::warn},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "m" + std::to_string(n++);
        SCOPED_TRACE(id);
        uploaded_meeting(id);
        raw_sql("UPDATE meetings SET summary_state = 'pending' WHERE id = '" + id + "'");
        server.route("GET", summary_of(id), c.reply);
        // The last two cases log the same message, so without this the count of one line would
        // fail for the second of them.
        logs.clear();
        SummaryStatus expected = status(SummaryState::Pending);
        expected.offline = c.offline;
        EXPECT_EQ(refresh(id).value(), expected);
        const auto lines = logs.find(c.logged);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(column(id, "summary_state"), "pending");
    }
    // m1 is the case with the 404. The same answer to a request would have queued the meeting's
    // segments again.
    EXPECT_EQ(pending_count("m1"), 0);  // nothing is reset by a refresh
}

// The upload is complete, so the status is Pending without the uploading flag. The server has not
// been asked for a summary yet, so there is no progress to fetch and no GET is made.
TEST_F(SummaryCommandsTest, RefreshOfARequestNotYetSentOnlyWakesTheWorker) {
    uploaded_meeting("m1");
    raw_sql("UPDATE meetings SET summary_state = 'requested'");
    EXPECT_EQ(refresh("m1").value(), status(SummaryState::Pending));
    EXPECT_TRUE(woken());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qx::sync::testing
