// The two summary commands end to end through the dispatcher: managed engine store,
// account service signed in against a fake product server, and the sync service.

#include "qx/desktop/commands/summary_commands.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qx/account/product.hpp"
#include "qx/sync/sync_service.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "store_commands_fixture.hpp"

namespace qx::desktop::test {
namespace {

using qx::testing::HttpReply;

// Each test can follow a command at three ends: the HTTP requests that `server` received, the
// window events that `windows` recorded, and the wake-ups of the sync service that arrive in
// `wakeups`.
class SummaryCommandsTest : public StoreCommandsTest {
protected:
    SummaryCommandsTest() {
        // Fatal gtest assertions cannot be used in a constructor, so a client that cannot be built
        // is thrown and fails the test that way.
        auto client = account::build_server_client(std::nullopt);
        if (!client) throw std::runtime_error(client.error().message);
        account = std::make_shared<account::Account>(account::AccountOptions{
            .site = server.url(""), .client = std::move(*client), .events = windows, .executor = io.get_executor()});
        // The token and the signed-in state are set directly, with no sign-in exchange, so a test
        // can count the requests of its command alone. The user id "u1" is also the default owner
        // in `uploaded_meeting`.
        account->set_token(Secret("tok"));
        account->publish([](account::AccountState& s) {
            s.status = account::AccountStatus::SignedIn;
            s.account = account::AccountInfo{.user_id = "u1", .name = "Ada"};
        });
        dispatcher.states().manage(ManagedState::Account, account);
        auto [service, rx] = sync::SyncService::create();
        dispatcher.states().manage(ManagedState::Sync, service);
        // The receiving end is kept, so that a test can see whether a command woke the sync
        // service.
        wakeups = std::move(rx);
    }

    // An ended meeting whose header is on the server (no segments), of `owner`.
    void uploaded_meeting(const std::string& id, std::optional<std::string> owner = "u1") {
        // A failed assertion here returns from this helper only; the calling test goes on.
        ASSERT_TRUE(store->insert_meeting(store::NewMeeting{.id = id,
                                                            .title = "t",
                                                            .app_name = "Zoom",
                                                            .started_at = 1000,
                                                            .languages = {Language::Zh, Language::En},
                                                            .account_id = std::move(owner)}));
        ASSERT_TRUE(store->end_meeting(id, 5000, 1, 6000));
        ASSERT_TRUE(store->mark_header_synced(id, 2));
    }
    // The payloads are JSON text, so a meeting id comes back with its quotes: "m1", not m1.
    std::vector<std::string> updates() const { return windows->named("meeting:updated"); }

    // Initialised before the constructor body runs, which hands it to the account.
    std::shared_ptr<qx::testing::RecordingWindowEvents> windows =
        std::make_shared<qx::testing::RecordingWindowEvents>();
    qx::testing::FakeHttpServer server;
    rt::MpscReceiver<sync::SyncWake> wakeups;
};

TEST_F(SummaryCommandsTest, RequestSendsItAndRepliesTheStoredStatus) {
    uploaded_meeting("m1");
    server.route("POST", "/api/v1/app/meetings/m1/summary", HttpReply::json(200, R"({"state":"running"})"));
    const auto reply = ok("request_meeting_summary", {{"id", "m1"}});
    // The server answers "running" but the reply says "pending": the state in the answer to the
    // POST is not what is shown. `otherAccount` is false because the owner, "u1", is the signed-in
    // user.
    EXPECT_EQ(reply.dump(),
              R"({"state":"pending","error":null,"synced":true,"offline":false,"otherAccount":false,"uploading":false})");
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(*server.requests()[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("m1")"}));
    // `try_recv` does not wait: the wake-up must be queued by the time the command has replied.
    EXPECT_TRUE(wakeups.try_recv().has_value());
}

TEST_F(SummaryCommandsTest, RefreshShowsTheServerWritingTheSummary) {
    uploaded_meeting("m1");
    // Sets the waiting state without a POST; there is no WHERE because m1 is the only meeting.
    raw_sql("UPDATE meetings SET summary_state = 'pending'");
    server.route("GET", "/api/v1/app/meetings/m1/summary", HttpReply::json(200, R"({"state":"running"})"));
    EXPECT_EQ(ok("refresh_meeting_summary", {{"id", "m1"}})["state"], "running");
    // Going from pending to running reaches the caller in the reply alone, with no window event.
    EXPECT_TRUE(updates().empty());
}

TEST_F(SummaryCommandsTest, RefusalsAndStoreErrorsReplyTheirAppError) {
    // Its header is marked as synced like that of m1, so what sets it apart is the missing owner.
    uploaded_meeting("solo", std::nullopt);
    uploaded_meeting("m1");
    // The header's 30 seconds must come through into the error message, as `Some(30s)`.
    server.route("POST", "/api/v1/app/meetings/m1/summary",
                 HttpReply::json(429, R"({"error":{"code":"slow_down"}})").header("Retry-After", "30"));
    struct Case {
        const char* command;
        const char* id;
        std::string reply;
    };
    const Case cases[] = {
        {"request_meeting_summary", "solo",
         R"({"code":"summary.not_synced","message":"recorded signed out; not on the server"})"},
        {"request_meeting_summary", "m1",
         R"({"code":"summary.rate_limited","message":"summary request refused: Server { status: 429, code: \"slow_down\", retry_after: Some(30s) }"})"},
        {"request_meeting_summary", "ghost", R"({"code":"not_found","message":"not found: meeting ghost"})"},
        {"refresh_meeting_summary", "ghost", R"({"code":"not_found","message":"not found: meeting ghost"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.id);
        const Reply r = call(c.command, {{"id", c.id}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json.dump(), c.reply);
    }
}

}  // namespace
}  // namespace qx::desktop::test
