// The profile refresh against a fake product server: how each outcome moves the account
// state, the profile record it reads, the 300-second loop on the virtual clock, and the
// fence that keeps an outcome for an old token from being published.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "qx/account/profile_refresh.hpp"
#include "qx/account/sign_out.hpp"
#include "qx/account/token_store.hpp"
#include "qx/json.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::account {
namespace {

using namespace std::chrono_literals;
using qx::testing::HttpReply;

// The body of the successful replies. The table test compares the id and both identities in this
// order, so a change here has to be carried over to its expectations.
constexpr std::string_view kMe = R"({"id":"u-1","name":"Ada","email":"ada@example.com","identities":["google","email"]})";

TEST(MeJsonTest, ReadsTheProfileAndRefusesWhatIsNotOne) {
    const AccountInfo full{.user_id = "u-1",
                           .name = "Ada",
                           .email = "ada@example.com",
                           .avatar_url = "https://a/x.png",
                           .sign_in_methods = {"google", "email"}};
    struct Case {
        std::string body;
        std::optional<AccountInfo> info;  // none: a decode failure
    };
    // The id and the name are required and must be strings. The email and avatarUrl may be absent
    // or null, but not of another type. The identities may be absent or empty, yet null, a bare
    // string or a list with one non-string entry fails the whole decode. An unknown key such as
    // "plan" is ignored.
    const std::vector<Case> cases = {
        {R"({"id":"u-1","name":"Ada","email":"ada@example.com","avatarUrl":"https://a/x.png",
            "identities":["google","email"],"plan":"pro"})",
         full},
        {R"({"id":"u-1","name":"Ada"})", AccountInfo{.user_id = "u-1", .name = "Ada"}},
        {R"({"id":"u-1","name":"Ada","email":null,"avatarUrl":null})", AccountInfo{.user_id = "u-1", .name = "Ada"}},
        {R"({"id":"u-1","name":"Ada","identities":[]})", AccountInfo{.user_id = "u-1", .name = "Ada"}},
        {R"({"id":"u-1"})", std::nullopt},
        {R"({"id":"u-1","name":null})", std::nullopt},
        {R"({"name":"Ada"})", std::nullopt},
        {R"({"id":7,"name":"Ada"})", std::nullopt},
        {R"({"id":"u-1","name":"Ada","identities":null})", std::nullopt},
        {R"({"id":"u-1","name":"Ada","identities":"google"})", std::nullopt},
        {R"({"id":"u-1","name":"Ada","identities":["google",1]})", std::nullopt},
        {R"({"id":"u-1","name":"Ada","email":5})", std::nullopt},
        {R"(["u-1"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto parsed = json::parse(c.body);
        // Each body is valid JSON, so a row without info has to fail in from_json and not in the
        // parser.
        ASSERT_TRUE(parsed);
        const auto me = MeJson::from_json(*parsed);
        // Stopping here on a mismatch also guards the code below, which reads c.info on the
        // strength of me alone.
        ASSERT_EQ(me.has_value(), c.info.has_value()) << (me ? "" : me.error());
        if (me) {
            EXPECT_EQ(me->to_account_info(), *c.info);
        }
    }
}

// Gives each test one server and one log capture. Tests that walk through a table of replies start
// a server per case instead, so that a route or a recorded request of one case can't show up in
// the next.
class RefreshTest : public testing::AccountTest {
protected:
    Account account() { return make_account(server.url("")); }

    qx::testing::FakeHttpServer server;
    qx::testing::LogCapture logs;
};

TEST_F(RefreshTest, EachOutcomeMovesTheStatusAsTabled) {
    enum class Outcome { NoToken, Ok, Replaced, Revoked, RevokedNotJson, Network, Server, Undecodable };
    const std::vector<std::pair<Outcome, std::string>> outcomes = {
        {Outcome::NoToken, "no token"},
        {Outcome::Ok, "200"},
        {Outcome::Replaced, "401 session_replaced"},
        {Outcome::Revoked, "401 other code"},
        {Outcome::RevokedNotJson, "401 not JSON"},
        {Outcome::Network, "network"},
        {Outcome::Server, "500"},
        {Outcome::Undecodable, "200 without a name"},
    };
    using S = AccountStatus;
    // The eight outcomes fold into four columns: the three 401 replies share signed_out, and the
    // network failure, the 500 and the undecodable profile share other.
    struct Row {
        S before;
        S no_token, ok, signed_out, other;
    };
    // With a token, a failed refresh turns Loading into SignedIn, because the failure says nothing
    // against the token; the remaining states keep their status. Without a token Loading and
    // SignedIn end signed out, but Waiting stays, so a refresh that runs during a sign-in doesn't
    // cancel it. A 200 or a 401 decides the status whatever it was before.
    const std::vector<Row> table = {
        {S::Loading, S::SignedOut, S::SignedIn, S::SignedOut, S::SignedIn},
        {S::SignedOut, S::SignedOut, S::SignedIn, S::SignedOut, S::SignedOut},
        {S::Waiting, S::Waiting, S::SignedIn, S::SignedOut, S::Waiting},
        {S::SignedIn, S::SignedOut, S::SignedIn, S::SignedOut, S::SignedIn},
    };
    const AccountInfo old_info{.user_id = "u-0", .name = "Old"};
    const SignInProgress progress{.confirmation_code = "ABC-DEF", .url = "https://x", .expires_at_ms = 9};

    for (const auto& row : table) {
        for (const auto& [outcome, what] : outcomes) {
            SCOPED_TRACE(std::string(json_word(row.before)) + " / " + what);
            // A new server for each of the 32 cells keeps its request list to that cell, which the
            // empty() and at(0) checks below rely on.
            qx::testing::FakeHttpServer peer;
            switch (outcome) {
                case Outcome::Ok: peer.route("GET", "/api/v1/me", HttpReply::json(200, std::string(kMe))); break;
                case Outcome::Replaced:
                    peer.route("GET", "/api/v1/me", HttpReply::json(401, R"({"error":{"code":"session_replaced"}})"));
                    break;
                case Outcome::Revoked:
                    peer.route("GET", "/api/v1/me", HttpReply::json(401, R"({"error":{"code":"token_revoked"}})"));
                    break;
                case Outcome::RevokedNotJson: peer.route("GET", "/api/v1/me", HttpReply::html(401, "<p>")); break;
                case Outcome::Network: peer.route("GET", "/api/v1/me", HttpReply::dropped()); break;
                case Outcome::Server: peer.route("GET", "/api/v1/me", HttpReply::json(500, "{}")); break;
                case Outcome::Undecodable: peer.route("GET", "/api/v1/me", HttpReply::json(200, R"({"id":"u"})")); break;
                case Outcome::NoToken: break;
            }
            const Account a = make_account(peer.url(""));
            if (outcome != Outcome::NoToken) a.set_token(Secret("tok"));
            // Every field gets a recognisable value, even where the mix would not occur together,
            // such as SignedIn with a signed-out reason. A field that the refresh leaves alone can
            // then be told from one that it clears or rewrites: 5 stays 5, or becomes the clock's
            // time.
            a.publish([&](AccountState& s) {
                s.status = row.before;
                s.account = old_info;
                s.refreshed_at_ms = 5;
                s.sign_in = progress;
                s.sign_in_error = SignInError::Network;
                s.signed_out_reason = SignedOutReason::UserSignedOut;
            });
            // The capture lives as long as the fixture, so a warning from an earlier cell would
            // otherwise make warned true in this one.
            logs.clear();
            const AccountState after = run(a.refresh());
            EXPECT_EQ(after, a.get_account());
            // Never touched by a refresh.
            EXPECT_EQ(after.sign_in, progress);
            EXPECT_EQ(after.sign_in_error, SignInError::Network);
            const bool warned = !logs.find("account refresh failed").empty();

            switch (outcome) {
                // The old profile goes even in the Waiting row, where the status stays. The
                // refresh time and the earlier reason are kept, since no server was asked and
                // nobody signed out just now.
                case Outcome::NoToken:
                    EXPECT_EQ(after.status, row.no_token);
                    EXPECT_FALSE(after.account);
                    EXPECT_EQ(after.refreshed_at_ms, 5);
                    EXPECT_EQ(after.signed_out_reason, SignedOutReason::UserSignedOut);
                    EXPECT_TRUE(peer.requests().empty());
                    break;
                // Success replaces the profile, clears the old signed-out reason and stamps the
                // time. The exact comparison works because the virtual clock moves only when a
                // test advances it.
                case Outcome::Ok:
                    EXPECT_EQ(after.status, row.ok);
                    EXPECT_EQ(after.account->user_id, "u-1");
                    EXPECT_EQ(after.account->sign_in_methods, (std::vector<std::string>{"google", "email"}));
                    EXPECT_EQ(after.refreshed_at_ms, clock.unix_ms());
                    EXPECT_FALSE(after.signed_out_reason);
                    EXPECT_EQ(*peer.requests().at(0).header("authorization"), "Bearer tok");
                    EXPECT_TRUE(a.token());
                    break;
                // The 401 status alone ends the sign-in, and the body only picks the reason:
                // session_replaced gives Replaced, while another code or a body that is not JSON
                // gives Revoked. It is a definite answer and not a failed refresh, hence no
                // warning.
                case Outcome::Replaced:
                case Outcome::Revoked:
                case Outcome::RevokedNotJson:
                    EXPECT_EQ(after.status, row.signed_out);
                    EXPECT_FALSE(after.account);
                    EXPECT_EQ(after.refreshed_at_ms, 5);
                    EXPECT_EQ(after.signed_out_reason,
                              outcome == Outcome::Replaced ? SignedOutReason::Replaced : SignedOutReason::Revoked);
                    EXPECT_FALSE(a.token());
                    EXPECT_FALSE(warned);
                    break;
                // None of these says that the token is bad, so the token, the old profile and its
                // refresh time all survive, and the warning is the only trace of the failure.
                case Outcome::Network:
                case Outcome::Server:
                case Outcome::Undecodable:
                    EXPECT_EQ(after.status, row.other);
                    EXPECT_EQ(after.account, old_info);
                    EXPECT_EQ(after.refreshed_at_ms, 5);
                    EXPECT_EQ(after.signed_out_reason, SignedOutReason::UserSignedOut);
                    EXPECT_TRUE(a.token());
                    EXPECT_TRUE(warned);
                    break;
            }
        }
    }
}

TEST_F(RefreshTest, ARejectedTokenIsAlsoDeletedFromTheKeyStore) {
    server.route("GET", "/api/v1/me", HttpReply::json(401, "{}"));
    // The key store and the account are given the token separately, because the test is about the
    // stored copy going as well as the one in memory.
    ASSERT_TRUE(save_stored_token(keys.get(), Secret("tok")));
    const Account a = account();
    a.set_token(Secret("tok"));
    (void)run(a.refresh());
    // Polled rather than checked once, so that the deletion may finish after the refresh has
    // returned.
    ASSERT_TRUE(pump_until([&] { return !load_stored_token(keys.get()); }));
}

// A token the server rejects ends the live session before the account is signed out;
// other outcomes leave it running.
TEST_F(RefreshTest, ARejectedTokenEndsTheLiveSessionFirst) {
    // The list holds the status seen at each call of the session end. One SignedIn entry means
    // that it ran exactly once and before the status changed; an empty list means that it never
    // ran. A 403 is not a rejection of the token, so it belongs with the 503.
    const std::vector<std::pair<HttpReply, std::vector<AccountStatus>>> cases = {
        {HttpReply::json(401, R"({"error":{"code":"session_replaced"}})"), {AccountStatus::SignedIn}},
        {HttpReply::json(401, "{}"), {AccountStatus::SignedIn}},
        {HttpReply::json(403, R"({"error":{"code":"forbidden"}})"), {}},
        {HttpReply::json(503, "{}"), {}},
        {HttpReply::json(200, std::string(kMe)), {}},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply.status);
        qx::testing::FakeHttpServer peer;
        peer.route("GET", "/api/v1/me", reply);
        const Account a = make_account(peer.url(""));
        a.set_token(Secret("tok"));
        a.publish([](AccountState& s) { s.status = AccountStatus::SignedIn; });
        std::vector<AccountStatus> ended_while;
        a.set_live_session_end([&]() -> boost::asio::awaitable<void> {
            ended_while.push_back(a.get_account().status);
            co_return;
        });
        (void)run(a.refresh());
        EXPECT_EQ(ended_while, expected);
    }
}

// A session end that hangs (a metered session whose server does not answer its end)
// holds the sign-out of a rejected token up for kSignOutStopLimit only.
TEST_F(RefreshTest, ASessionEndThatHangsHoldsARejectionUpForItsLimitOnly) {
    qx::testing::FakeHttpServer peer;
    peer.route("GET", "/api/v1/me", HttpReply::json(401, "{}"));
    const Account a = make_account(peer.url(""));
    a.set_token(Secret("tok"));
    a.publish([](AccountState& s) { s.status = AccountStatus::SignedIn; });
    qx::testing::LogCapture logs;
    // An hour of virtual time, of which the test lets only kSignOutStopLimit pass. If the refresh
    // completes, it was the limit that released it and not the session end.
    a.set_live_session_end([this]() -> boost::asio::awaitable<void> { co_await rt::sleep(clock, 1h); });
    auto refreshed = start(a.refresh());
    // The token is dropped before the wait for the session, so its absence shows that the refresh
    // has got as far as the rejection while the status still says SignedIn.
    ASSERT_TRUE(pump_until([&] { return !a.token(); }));
    // Gives a refresh that doesn't wait the chance to finish and be caught below. It also lets the
    // limit's timer start before the clock moves; a timer started after the advance would count
    // from the later time and not fire.
    pump_for(20ms);
    EXPECT_FALSE(refreshed->done);
    EXPECT_EQ(a.get_account().status, AccountStatus::SignedIn);
    clock.advance(kSignOutStopLimit);
    ASSERT_TRUE(pump_until([&] { return refreshed->done; }));
    EXPECT_EQ(refreshed->value->status, AccountStatus::SignedOut);
    EXPECT_EQ(refreshed->value->signed_out_reason, SignedOutReason::Revoked);
    EXPECT_EQ(logs.find("sign-out: session did not stop in time").size(), 1U);
}

TEST_F(RefreshTest, TheLoopLoadsTheStoredTokenAndRefreshesEveryThreeHundredSeconds) {
    server.route("GET", "/api/v1/me", HttpReply::json(200, std::string(kMe)));
    ASSERT_TRUE(save_stored_token(keys.get(), Secret("stored")));
    const Account a = account();
    boost::asio::co_spawn(ioc, account_refresh_loop(a), boost::asio::detached);
    const auto requests = [&] { return server.requests().size(); };
    // Nothing calls set_token here, so reaching SignedIn means that the loop itself has read the
    // key store and completed its first refresh without waiting for a period.
    ASSERT_TRUE(pump_until([&] { return a.get_account().status == AccountStatus::SignedIn; }));
    EXPECT_EQ(requests(), 1U);
    EXPECT_EQ(*server.requests()[0].header("authorization"), "Bearer stored");

    // The two advances bracket the period: at 299 s there is still one request, and one more
    // second makes 300 and brings the second. The pumping in between gives a request sent too
    // early time to arrive.
    clock.advance(ioc, 299s);
    pump_for(30ms);
    EXPECT_EQ(requests(), 1U);
    clock.advance(ioc, 1s);
    ASSERT_TRUE(pump_until([&] { return requests() == 2U; }));
}

// A keyring that waits for its password at start-up: after the load's limit the window
// shows the signed-out page, and a sign-in lasts for this run only; the token that the
// keyring gives later is still taken and signs the user in.
TEST_F(RefreshTest, AKeyringThatWaitsAtStartShowsSignedOutMeanwhileAndTakesItsLateToken) {
    server.route("GET", "/api/v1/me", HttpReply::json(200, std::string(kMe)));
    auto store = std::make_shared<testing::BlockingKeyStore>(testing::BlockingKeyStore::Options{.block_reads = true});
    store->put(Secret("stored"));
    const Account a = make_account(server.url(""), true, store);
    boost::asio::co_spawn(ioc, account_refresh_loop(a), boost::asio::detached);
    // The load has to be blocked in the store before the clock moves, or its limit would be
    // counted from a later time.
    ASSERT_TRUE(pump_until([&] { return store->waiting() == 1; }));
    // One millisecond short of the limit the state is still Loading. The next advance supplies
    // that millisecond, which fixes the limit as exactly kTokenLoadLimit.
    clock.advance(ioc, kTokenLoadLimit - std::chrono::milliseconds(1));
    pump_for(30ms);
    EXPECT_EQ(a.get_account().status, AccountStatus::Loading);

    clock.advance(ioc, std::chrono::milliseconds(1));
    ASSERT_TRUE(pump_until([&] { return a.get_account().status == AccountStatus::SignedOut; }));
    EXPECT_TRUE(a.get_account().this_run_only);
    EXPECT_EQ(logs.find("could not load the sign-in token").size(), 1U);
    // Giving up on the load leaves the loop without a token, so the server must not have been
    // asked yet.
    EXPECT_TRUE(server.requests().empty());

    // The read that timed out was not abandoned: once the store opens, its token is taken, the
    // this_run_only flag is cleared and the first request goes out with it. No clock advance is
    // needed for this.
    store->open();
    ASSERT_TRUE(pump_until([&] { return a.get_account().status == AccountStatus::SignedIn; }));
    EXPECT_FALSE(a.get_account().this_run_only);
    EXPECT_EQ(a.token(), Secret("stored"));
    EXPECT_EQ(*server.requests().at(0).header("authorization"), "Bearer stored");
}

// A dismissed password prompt is not "no token": it is logged, and the sign-in page says
// that a sign-in now lasts for this run only.
TEST_F(RefreshTest, ADismissedKeyringPromptAtStartIsLoggedAndShowsSignedOutForThisRun) {
    ASSERT_TRUE(save_stored_token(keys.get(), Secret("stored")));
    // The token is in the store, so the signed-out state comes from the failed read and not from
    // an empty store. The next test covers the empty store, where no reason is set either.
    keys->fail(keychain::MemoryKeyStore::Op::Read, keychain::KeychainError::failed("the keyring stayed locked"));
    const Account a = account();
    boost::asio::co_spawn(ioc, account_refresh_loop(a), boost::asio::detached);
    ASSERT_TRUE(pump_until([&] { return a.get_account().status == AccountStatus::SignedOut; }));
    EXPECT_TRUE(a.get_account().this_run_only);
    const auto warned = logs.find("could not load the sign-in token");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_NE(warned[0].field("error")->find("the keyring stayed locked"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RefreshTest, WithoutATokenTheLoopSignsOutAndSendsNothingUntilOneAppears) {
    server.route("GET", "/api/v1/me", HttpReply::json(200, std::string(kMe)));
    const Account a = account();
    boost::asio::co_spawn(ioc, account_refresh_loop(a), boost::asio::detached);
    ASSERT_TRUE(pump_until([&] { return a.get_account().status == AccountStatus::SignedOut; }));
    // Starting without a token is not a sign-out, so there is no reason to show.
    EXPECT_EQ(a.get_account().signed_out_reason, std::nullopt);
    // Three separate steps let the loop reach several periods, 900 s in all, and it must stay
    // silent in each.
    for (int tick = 0; tick < 3; ++tick) clock.advance(ioc, 300s);
    pump_for(30ms);
    EXPECT_TRUE(server.requests().empty());

    a.set_token(Secret("new"));
    // A full period guarantees that the loop looks at the token again, however recently it last
    // did. The count of one below shows that the idle periods sent nothing after all.
    clock.advance(ioc, 300s);
    ASSERT_TRUE(pump_until([&] { return a.get_account().status == AccountStatus::SignedIn; }));
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(RefreshTest, WithAStoredTokenAndNoNetworkStartUpCountsAsSignedIn) {
    server.route("GET", "/api/v1/me", HttpReply::dropped());
    ASSERT_TRUE(save_stored_token(keys.get(), Secret("stored")));
    const Account a = account();
    boost::asio::co_spawn(ioc, account_refresh_loop(a), boost::asio::detached);
    ASSERT_TRUE(pump_until([&] { return a.get_account().status == AccountStatus::SignedIn; }));
    // This is the Loading row of the table with a network failure: the token is trusted for the
    // status, but there is no profile or refresh time until a server reply supplies them.
    EXPECT_FALSE(a.get_account().account);
    EXPECT_FALSE(a.get_account().refreshed_at_ms);
    EXPECT_EQ(logs.find("account refresh failed").size(), 1U);
    // A failure must not end the loop. The second warning shows that it tried again one period
    // later.
    clock.advance(ioc, 300s);
    ASSERT_TRUE(pump_until([&] { return logs.find("account refresh failed").size() == 2U; }));
}

// A refresh still waiting for the server when the token changes publishes nothing.
TEST_F(RefreshTest, AnOutcomeForATokenThatChangedMeanwhileIsDropped) {
    struct Case {
        std::string what;
        HttpReply reply;
        bool sign_in_again;  // a new token instead of a sign-out
    };
    const std::vector<Case> cases = {
        {"profile after a sign-out", HttpReply::json(200, std::string(kMe)), false},
        {"rejection after a sign-out", HttpReply::json(401, R"({"error":{"code":"session_replaced"}})"), false},
        {"rejection after a new sign-in", HttpReply::json(401, "{}"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qx::testing::FakeHttpServer peer;
        std::atomic<bool> release{false};
        const HttpReply reply = c.reply;
        // The handler holds the reply back until the test sets release. The flag is atomic because
        // the handler waits on the server's side while the test goes on pumping.
        peer.route("GET", "/api/v1/me", [&release, reply](const qx::testing::HttpRecordedRequest&) {
            while (!release) std::this_thread::sleep_for(1ms);
            return reply;
        });
        peer.route("POST", "/api/v1/auth/app/logout", HttpReply::json(200, "{}"));
        const Account a = make_account(peer.url(""));
        a.set_token(Secret("old"));
        a.publish([](AccountState& s) { s.status = AccountStatus::SignedIn; });
        auto refreshing = start(a.refresh());
        // Once the request is recorded, the refresh has already picked up "old". Changing the
        // token any earlier could let the refresh start with the new token or none, and the fence
        // would not be tested.
        ASSERT_TRUE(pump_until([&] { return peer.requests().size() == 1; }));

        // The expected state is taken after the token change and before the reply is released, so
        // anything the late outcome publishes shows up as a difference.
        AccountState expected;
        if (c.sign_in_again) {
            a.set_token(Secret("newer"));
            expected = a.get_account();
        } else {
            expected = run(a.sign_out()).value();
        }
        release = true;
        ASSERT_TRUE(pump_until([&] { return refreshing->done; }));
        EXPECT_EQ(a.get_account(), expected);
        // The refresh returns the account's current state and not the outcome it dropped.
        EXPECT_EQ(*refreshing->value, expected);
        // The last row matters most: a 401 meant for "old" must leave "newer" in place, or a late
        // rejection would sign out a user who has just signed in.
        EXPECT_EQ(a.token(), c.sign_in_again ? std::optional<Secret>(Secret("newer")) : std::nullopt);
    }
}

}  // namespace
}  // namespace qx::account
