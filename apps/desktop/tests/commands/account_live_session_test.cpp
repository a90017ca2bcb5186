// The account ends a session that runs on the real engine before it becomes signed out.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qx/account/account.hpp"
#include "qx/account/product.hpp"
#include "qx/engine/engine.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/recording_window_events.hpp"
#include "session_fixture.hpp"

namespace qx::desktop::test {
namespace {

// Joins the session rig to a real engine, so that a test can start a session and watch an account
// refresh end it. The constructor moves the rig's parts into the engine, so parts can't build a
// second one.
class AccountLiveSessionTest : public ::testing::Test, public engine::test::SessionRig {
protected:
    AccountLiveSessionTest() { engine = std::make_shared<engine::Engine>(std::move(parts), Settings::defaults()); }
};

TEST_F(AccountLiveSessionTest, ATokenTheServerRejectsEndsTheRunningSession) {
    qx::testing::FakeHttpServer server;
    server.route("GET", "/api/v1/me", qx::testing::HttpReply::json(401, R"({"error":{"code":"session_replaced"}})"));
    auto client = account::build_server_client(std::nullopt);
    ASSERT_TRUE(client);
    const account::Account account({.site = server.url(""),
                                    .client = *client,
                                    .events = std::make_shared<qx::testing::RecordingWindowEvents>(),
                                    .executor = ioc.get_executor()});
    account.set_live_session_end(account::engine_live_session_end(engine));
    // Without a token the refresh would settle on signed out by itself, and the 401 route would
    // prove nothing.
    account.set_token(Secret("tok"));

    auto started = run(engine->start_session(engine::test::zh_en_request(false)));
    ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
    // Guards the last check: a session that never left Idle would pass it without having been
    // ended.
    ASSERT_NE(engine->snapshot().state.status, engine::SessionStatus::Idle);

    const account::AccountState after = run(account.refresh());
    EXPECT_EQ(after.status, account::AccountStatus::SignedOut);
    // Read straight after the refresh returns, with nothing run in between, so the session must
    // have ended by then.
    EXPECT_EQ(engine->snapshot().state.status, engine::SessionStatus::Idle);
}

}  // namespace
}  // namespace qx::desktop::test
