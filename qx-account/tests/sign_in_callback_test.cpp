// The sign-in callback: which links are accepted, how one is matched with the pending
// attempt, and the code exchange against a fake product server (retries on the virtual
// clock, rejections, the stored token).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "qx/account/sign_in.hpp"
#include "qx/account/sign_in_callback.hpp"
#include "qx/account/token_store.hpp"
#include "qx/keychain/key_store.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::account {
namespace {

using namespace std::chrono_literals;
using qx::testing::HttpReply;
using testing::closed_port;

TEST(CallbackLinkTest, AcceptsOnlyTheCallbackOfTheApplicationsScheme) {
    struct Case {
        std::string url;
        bool accepted;
        bool malformed;
    };
    const std::vector<Case> cases = {
        {"orvandelle://auth/callback?state=s&code=c", true, false},
        {"ORVANDELLE://auth/callback?state=s", true, false},
        {"orvandelle://auth/callback", true, false},
        {"orvandelle://auth/callback/?state=s", false, false},
        {"orvandelle://AUTH/callback?state=s", false, false},
        {"orvandelle://auth:99/callback?state=s", true, false},  // the host is what counts
        {"orvandelle://%61uth/callback?state=s", false, false},
        {"orvandelle://auth?state=s", false, false},
        {"orvandelle:/callback?state=s", false, false},
        {"orvandelle://auth/Callback?state=s", false, false},
        {"https://auth/callback?state=s", false, false},
        {"other://auth/callback?state=s", false, false},
        {"not a url", false, true},
        {"orvandelle://auth/call back", false, true},
        {"", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const CallbackCheck check = check_callback_link(c.url);
        EXPECT_EQ(check.link.has_value(), c.accepted);
        EXPECT_EQ(check.malformed, c.malformed);
    }
    EXPECT_EQ(check_callback_link("orvandelle://auth/callback/?x=1").path, "/callback/");
}

TEST(CallbackLinkTest, QueryParametersAreFormDecodedAndTheFirstOneWins) {
    const std::string query = "state=a+b%2Fc&code=1&state=second&error&empty=&bad=%zz%4";
    EXPECT_EQ(query_param(query, "state"), "a b/c");
    EXPECT_EQ(query_param(query, "code"), "1");
    EXPECT_EQ(query_param(query, "error"), "");
    EXPECT_EQ(query_param(query, "empty"), "");
    EXPECT_EQ(query_param(query, "bad"), "%zz%4");
    EXPECT_EQ(query_param(query, "missing"), std::nullopt);
    EXPECT_EQ(query_param("sta%74e=x", "state"), "x");
    EXPECT_EQ(query_param("", "state"), std::nullopt);
}

class CallbackTest : public testing::AccountTest {
protected:
    // An account on the fake server with a waiting attempt; returns its state value.
    std::string start(const Account& account) {
        EXPECT_TRUE(account.start_sign_in("en"));
        rt::run_until_idle(ioc);
        return account.pending()->state.expose();
    }
    static std::string link(const std::string& query) { return "orvandelle://auth/callback?" + query; }

    // Hands the link over and lets every task that it starts run to its end.
    void deliver(const Account& account, const std::string& url) {
        handle_deep_link(account, url);
        settle();
    }
    // Pumps until a retry pause of the exchange (at most `pause` long) is waiting.
    bool until_retry_pause(rt::Duration pause) {
        return pump_until([&] {
            rt::Instant next;
            return clock.next_deadline(next) && next <= clock.now() + pause;
        });
    }
    void settle() {
        pump_for(std::chrono::milliseconds(50));
        rt::run_until_idle(ioc);
    }

    qx::testing::FakeHttpServer server;
    qx::testing::LogCapture logs;
};

TEST_F(CallbackTest, LinksThatDoNotMatchThePendingAttemptChangeNothing) {
    const Account account = make_account(server.url(""));
    const std::string state = start(account);
    const AccountState before = account.get_account();
    const auto pending = account.pending();

    struct Case {
        std::string url;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"::", "ignoring malformed deep link"},
        {"orvandelle://auth/callback/?state=" + state + "&code=c", "ignoring deep link"},
        {link("state=wrong&code=c"), "sign-in callback does not match the pending attempt"},
        {link("code=c"), "sign-in callback does not match the pending attempt"},
        {link("state=" + state.substr(1) + "&code=c"), "sign-in callback does not match the pending attempt"},
        {link("state=x&state=" + state + "&code=c"), "sign-in callback does not match the pending attempt"},
        // Bytes that are not UTF-8, raw in each part of the link, or escaped in its path.
        {"orv\xff" "andelle://auth/callback?state=" + state + "&code=c", "ignoring malformed deep link"},
        {"orvandelle://au\xffth/callback?state=" + state + "&code=c", "ignoring malformed deep link"},
        {"orvandelle://auth/call\xff" "back?state=" + state + "&code=c", "ignoring malformed deep link"},
        {link("state=" + state + "\xff&code=c"), "ignoring malformed deep link"},
        {link("state=" + state + "&code=c#\xff"), "ignoring malformed deep link"},
        {"orvandelle://auth/%FF%FE?state=" + state + "&code=c", "ignoring deep link"},
        {link("state=%FF&code=c"), "sign-in callback does not match the pending attempt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        logs.clear();
        clock.advance(1s);  // past the throttle of refused links' lines
        deliver(account, c.url);
        EXPECT_EQ(logs.find(c.message).size(), 1U);
    }
    EXPECT_EQ(account.get_account(), before);
    EXPECT_EQ(account.pending(), pending);
    EXPECT_EQ(windows->main_window_shown(), 0);
    EXPECT_TRUE(server.requests().empty());
}

// A flood of refused links writes one line a second, the next one counting the lines
// left out; a long path is cut. The matching link still works in the middle of it.
TEST_F(CallbackTest, AFloodOfRefusedLinksWritesOneLineASecond) {
    const Account account = make_account(server.url(""));
    const std::string state = start(account);
    const std::string long_path = "orvandelle://auth/" + std::string(120 * 1024, 'p');
    logs.clear();
    for (int i = 0; i < 3000; ++i) {
        handle_deep_link(account, i % 3 == 0 ? long_path : i % 3 == 1 ? "::" : link("state=wrong"));
    }
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].message, "ignoring deep link");
    ASSERT_NE(lines[0].field("path"), nullptr);
    EXPECT_EQ(*lines[0].field("path"), "/" + std::string(kLoggedPathChars - 1, 'p') + "…");
    EXPECT_EQ(lines[0].field("leftOut"), nullptr);

    clock.advance(999ms);
    handle_deep_link(account, long_path);
    EXPECT_EQ(logs.lines().size(), 1U);
    clock.advance(1ms);
    deliver(account, link("state=wrong"));
    lines = logs.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1].message, "sign-in callback does not match the pending attempt");
    ASSERT_NE(lines[1].field("leftOut"), nullptr);
    EXPECT_EQ(*lines[1].field("leftOut"), "3000");

    deliver(account, link("state=" + state + "&error="));
    EXPECT_EQ(account.get_account().sign_in_error, SignInError::Cancelled);
}

// A flood that stops still has its count written: at the end of the second in which
// lines were held back, without waiting for a next refused link.
TEST_F(CallbackTest, TheCountOfAFloodThatStopsIsWrittenWhenTheSecondEnds) {
    const Account account = make_account(server.url(""));
    (void)start(account);
    logs.clear();
    for (int i = 0; i < 500; ++i) handle_deep_link(account, "::");
    ASSERT_EQ(logs.lines().size(), 1U);

    clock.advance(999ms);
    rt::run_until_idle(ioc);
    EXPECT_EQ(logs.lines().size(), 1U);
    clock.advance(1ms);
    rt::run_until_idle(ioc);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2U);
    ASSERT_NE(lines[1].field("leftOut"), nullptr);
    EXPECT_EQ(*lines[1].field("leftOut"), "499");

    // The count went out once: the next refused link starts a new second of its own.
    clock.advance(5s);
    rt::run_until_idle(ioc);
    EXPECT_EQ(logs.lines().size(), 2U);
    deliver(account, link("state=wrong"));
    lines = logs.lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[2].field("leftOut"), nullptr);
}

TEST_F(CallbackTest, AMatchingLinkEndsTheAttemptByWhatItCarries) {
    struct Case {
        std::string extra;
        std::optional<SignInError> error;
    };
    const std::vector<Case> cases = {
        {"&error=access_denied", SignInError::Cancelled},
        {"&error&code=c", SignInError::Cancelled},  // an error wins over a code
        {"", SignInError::Server},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        const Account account = make_account(server.url(""));
        const std::string state = start(account);
        const int shown = windows->main_window_shown();
        deliver(account, link("state=" + state + c.extra));
        const AccountState after = account.get_account();
        EXPECT_EQ(after.status, AccountStatus::SignedOut);
        EXPECT_FALSE(after.sign_in);
        EXPECT_EQ(after.sign_in_error, c.error);
        EXPECT_FALSE(account.pending());
        EXPECT_EQ(windows->main_window_shown(), shown + 1);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CallbackTest, AnAttemptThatFailsWhileSignedInLeavesTheUserSignedIn) {
    // A second sign-in, cancelled in the browser or refused at the exchange: the token
    // held from the first stays, and so does the status that goes with it.
    server.route("POST", "/api/v1/auth/app/token", HttpReply::json(503, ""));
    for (const std::string& extra : {std::string("&error=access_denied"), std::string("&code=c")}) {
        SCOPED_TRACE(extra);
        const Account account = make_account(server.url(""));
        account.set_token(Secret("signed-in-token"));
        account.publish([](AccountState& s) { s.status = AccountStatus::SignedIn; });
        const std::string state = start(account);
        deliver(account, link("state=" + state + extra));
        ASSERT_TRUE(pump_until([&] { return !account.get_account().sign_in; }));
        const AccountState after = account.get_account();
        EXPECT_EQ(after.status, AccountStatus::SignedIn);
        EXPECT_TRUE(after.sign_in_error);
        EXPECT_EQ(account.token(), Secret("signed-in-token"));
    }
}

TEST_F(CallbackTest, ALinkAfterTheExpiryTimeIsRefusedUntilTheExpiryTaskEndsIt) {
    const Account account = make_account(server.url(""));
    const std::string state = start(account);
    clock.advance(599'999ms);  // the wall clock reaches the expiry, the timer has not run
    clock.advance(ioc, 1ms);
    // The expiry task ran: the attempt is gone either way.
    EXPECT_EQ(account.get_account().sign_in_error, SignInError::Expired);

    const Account late = make_account(server.url(""));
    const std::string late_state = start(late);
    clock.advance(600'000ms);  // wall clock at the expiry; the timer's completion not yet run
    logs.clear();
    handle_deep_link(late, link("state=" + late_state + "&code=c"));
    EXPECT_EQ(logs.find("sign-in callback does not match the pending attempt").size(), 1U);
    EXPECT_TRUE(late.pending());
    settle();
    EXPECT_EQ(late.get_account().sign_in_error, SignInError::Expired);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CallbackTest, TheCodeIsExchangedWithTheProofKeyAndTheTokenIsStoredAndUsed) {
    server.route("POST", "/api/v1/auth/app/token", HttpReply::json(200, R"({"token":"tok-1","extra":1})"));
    server.route("GET", "/api/v1/me", HttpReply::json(200, R"({"id":"u-1","name":"Ada"})"));
    const Account account = make_account(server.url(""));
    const std::string state = start(account);
    const std::string verifier = account.pending()->verifier.expose();

    const std::string url = link("state=" + state + "&code=one+time%21");
    handle_deep_link(account, url);
    EXPECT_EQ(account.get_account().status, AccountStatus::Waiting);  // nothing until the exchange ends
    ASSERT_TRUE(pump_until([&] { return account.get_account().account.has_value(); }));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].body,
              R"({"code":"one time!","codeVerifier":")" + verifier + R"(","deviceId":")" + std::string(64, 'a') + "\"}");
    EXPECT_EQ(*requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), nullptr);
    EXPECT_EQ(*requests[1].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(account.token(), Secret("tok-1"));
    EXPECT_TRUE(pump_until([&] { return load_stored_token(keys.get()) == Secret("tok-1"); }));  // kept apart
    const AccountState after = account.get_account();
    EXPECT_FALSE(after.sign_in);
    EXPECT_FALSE(after.sign_in_error);
    EXPECT_EQ(after.account->user_id, "u-1");

    // The same link again finds no attempt.
    logs.clear();
    deliver(account, url);
    EXPECT_EQ(logs.find("sign-in callback does not match the pending attempt").size(), 1U);
    EXPECT_EQ(server.requests().size(), 2U);
}

// The token is held once the exchange has given it: the user is signed in whether or not
// the first profile load works, the profile following with a later refresh.
TEST_F(CallbackTest, ATokenWhoseFirstProfileLoadFailsIsSignedInAndTheProfileFollows) {
    struct Case {
        std::string what;
        HttpReply me;
    };
    const std::vector<Case> cases = {
        {"503", HttpReply::json(503, R"({"error":{"code":"unavailable"}})")},
        {"dropped", HttpReply::dropped()},
        {"not JSON", HttpReply::html(200, "<p>maintenance</p>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qx::testing::FakeHttpServer peer;
        peer.route("POST", "/api/v1/auth/app/token", HttpReply::json(200, R"({"token":"tok-1"})"));
        peer.route("GET", "/api/v1/me",
                   std::vector<HttpReply>{c.me, HttpReply::json(200, R"({"id":"u-1","name":"Ada"})")});
        const Account account = make_account(peer.url(""));
        handle_deep_link(account, link("state=" + start(account) + "&code=c"));
        ASSERT_TRUE(pump_until([&] { return peer.requests().size() == 2U; }));
        settle();
        AccountState after = account.get_account();
        EXPECT_EQ(after.status, AccountStatus::SignedIn);
        EXPECT_FALSE(after.account);
        EXPECT_FALSE(after.sign_in);
        EXPECT_FALSE(after.sign_in_error);
        EXPECT_EQ(account.token(), Secret("tok-1"));

        after = run(account.refresh());
        EXPECT_EQ(after.status, AccountStatus::SignedIn);
        ASSERT_TRUE(after.account);
        EXPECT_EQ(after.account->user_id, "u-1");
    }
}

TEST_F(CallbackTest, TransportFailuresAreRetriedAfterSevenHundredAndFourteenHundredMilliseconds) {
    server.route("POST", "/api/v1/auth/app/token",
                 std::vector<HttpReply>{HttpReply::dropped(), HttpReply::dropped(), HttpReply::json(200, R"({"token":"t"})")});
    server.route("GET", "/api/v1/me", HttpReply::json(200, R"({"id":"u","name":"n"})"));
    const Account account = make_account(server.url(""));
    const std::string state = start(account);
    handle_deep_link(account, link("state=" + state + "&code=c"));
    const auto sends = [&] { return server.requests().size(); };
    ASSERT_TRUE(until_retry_pause(700ms));
    EXPECT_EQ(sends(), 1U);
    clock.advance(ioc, 699ms);
    EXPECT_EQ(sends(), 1U);
    clock.advance(ioc, 1ms);
    ASSERT_TRUE(until_retry_pause(1400ms));
    EXPECT_EQ(sends(), 2U);
    clock.advance(ioc, 1399ms);
    EXPECT_EQ(sends(), 2U);
    clock.advance(ioc, 1ms);
    ASSERT_TRUE(pump_until([&] { return account.get_account().account.has_value(); }));
    EXPECT_EQ(account.token(), Secret("t"));
    const auto warnings = logs.find("sign-in exchange");
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(*warnings[0].field("attempt"), "1");
    EXPECT_EQ(*warnings[1].field("attempt"), "2");
}

// The first attempt's exchange is slow; the user cancels and starts again, only cancels,
// or signs out. Whatever the first exchange then brings, the newer attempt (or the
// cancelled or signed-out screen) stays as it is: an outcome of an attempt that is no
// longer current changes nothing. A token it was issued is neither used nor stored, and
// the server is told to end it; the newer attempt's expiry still ends that attempt.
TEST_F(CallbackTest, AStaleAttemptsExchangeChangesNothing) {
    struct Case {
        std::string what;
        bool start_again;
        HttpReply reply;
        bool sign_out = false;  // instead of the cancel
    };
    const HttpReply refused = HttpReply::json(400, R"({"error":{"code":"invalid_grant"}})");
    const HttpReply issued_token = HttpReply::json(200, R"({"token":"tok-1"})");
    const std::vector<Case> cases = {
        {"refused, started again", true, refused},
        {"refused, cancelled", false, refused},
        {"token issued, started again", true, issued_token},
        {"token issued, cancelled", false, issued_token},
        {"token issued, signed out", false, issued_token, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool issued = c.reply.status == 200;
        std::mutex mutex;
        std::condition_variable released_cv;
        bool released = false;
        bool asked = false;
        qx::testing::FakeHttpServer peer;
        peer.route("POST", "/api/v1/auth/app/token", [&](const qx::testing::HttpRecordedRequest&) {
            std::unique_lock lock(mutex);
            asked = true;
            released_cv.notify_all();
            released_cv.wait(lock, [&] { return released; });
            return c.reply;
        });
        peer.route("POST", "/api/v1/auth/app/logout", HttpReply::json(200, "{}"));
        peer.route("GET", "/api/v1/me", HttpReply::json(200, R"({"id":"u-1","name":"Ada"})"));
        keys = std::make_shared<keychain::MemoryKeyStore>();
        const Account account = make_account(peer.url(""));
        handle_deep_link(account, link("state=" + start(account) + "&code=c"));
        ASSERT_TRUE(pump_until([&] {
            std::lock_guard lock(mutex);
            return asked;
        }));
        if (c.sign_out) {
            ASSERT_TRUE(run(account.sign_out()));
        } else {
            account.cancel_sign_in();
        }
        if (c.start_again) {
            ASSERT_TRUE(account.start_sign_in("en"));
            rt::run_until_idle(ioc);
        }
        const AccountState before = account.get_account();
        {
            std::lock_guard lock(mutex);
            released = true;
            released_cv.notify_all();
        }
        if (issued) {
            ASSERT_TRUE(pump_until([&] { return peer.requests().size() == 2U; }));
        } else {
            ASSERT_TRUE(pump_until([&] { return logs.find("sign-in exchange rejected").size() == 1U; }));
        }
        settle();
        EXPECT_EQ(account.get_account(), before);
        EXPECT_EQ(account.pending().has_value(), c.start_again);
        EXPECT_EQ(account.token(), std::nullopt);
        EXPECT_EQ(load_stored_token(keys.get()), std::nullopt);
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), issued ? 2U : 1U);
        if (issued) {
            EXPECT_EQ(requests[1].method, "POST");
            EXPECT_EQ(requests[1].path, "/api/v1/auth/app/logout");
            ASSERT_NE(requests[1].header("authorization"), nullptr);
            EXPECT_EQ(*requests[1].header("authorization"), "Bearer tok-1");
        }
        if (c.start_again) {
            clock.advance(ioc, 600s);
            settle();
            EXPECT_EQ(account.get_account().status, AccountStatus::SignedOut);
            EXPECT_EQ(account.get_account().sign_in_error, SignInError::Expired);
        }
        logs.clear();
    }
}

class KeyStoreWaitTest : public CallbackTest {
protected:
    KeyStoreWaitTest() {
        server.route("POST", "/api/v1/auth/app/token", HttpReply::json(200, R"({"token":"tok-1"})"));
        server.route("GET", "/api/v1/me", HttpReply::json(200, R"({"id":"u-1","name":"Ada"})"));
    }
    // Never leaves a blocking-pool thread waiting behind the test.
    ~KeyStoreWaitTest() override { store->open(); }

    // Signs in through the browser; returns once the sign-in has been published.
    Account signed_in() {
        const Account account = make_account(server.url(""), true, store);
        const std::string state = start(account);
        handle_deep_link(account, link("state=" + state + "&code=c"));
        EXPECT_TRUE(pump_until([&] { return account.get_account().account.has_value(); }, 5s));
        // The save, meanwhile, waits for the keyring.
        EXPECT_TRUE(pump_until([&] { return store->waiting() == 1; }, 5s));
        return account;
    }
    bool this_run_only(const Account& account) {
        const auto events = windows->named("account:changed");
        const bool told = !events.empty() && nlohmann::json::parse(events.back())["thisRunOnly"] == true;
        EXPECT_EQ(told, account.get_account().this_run_only);
        return told;
    }

    std::shared_ptr<testing::BlockingKeyStore> store = std::make_shared<testing::BlockingKeyStore>();
};

TEST_F(KeyStoreWaitTest, ASignInCompletesAtOnceWhileTheKeyStoreWaitsForItsPassword) {
    const Account account = signed_in();
    EXPECT_EQ(account.token(), Secret("tok-1"));
    EXPECT_EQ(account.get_account().account->user_id, "u-1");
    EXPECT_FALSE(this_run_only(account));

    // No answer within the limit: the user is told the sign-in lasts for this run.
    clock.advance(ioc, kTokenSaveLimit - 1ms);
    settle();
    EXPECT_TRUE(logs.find("could not save the sign-in token").empty());
    EXPECT_FALSE(this_run_only(account));
    clock.advance(ioc, 1ms);
    ASSERT_TRUE(pump_until([&] { return account.get_account().this_run_only; }, 5s));
    const auto warned = logs.find("could not save the sign-in token");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(*warned[0].field("error"), "the key store did not answer in time");
    EXPECT_TRUE(this_run_only(account));
    EXPECT_EQ(account.get_account().status, AccountStatus::SignedIn);

    // The password comes at last: the token is kept after all.
    store->open();
    ASSERT_TRUE(pump_until([&] { return !account.get_account().this_run_only; }, 5s));
    EXPECT_FALSE(this_run_only(account));
    EXPECT_EQ(store->stored(), Secret("tok-1"));
    EXPECT_EQ(logs.find("sign-in token saved").size(), 1U);
}

TEST_F(KeyStoreWaitTest, AStoreThatRefusesLeavesTheSignInForThisRunOnly) {
    for (const bool unreachable : {false, true}) {
        SCOPED_TRACE(unreachable);
        logs.clear();
        // A keyring that refuses the item, or no keyring at all.
        std::shared_ptr<keychain::KeyStore> refusing;
        if (unreachable) {
            keys.reset();
        } else {
            refusing = std::make_shared<testing::BlockingKeyStore>(true);
        }
        const Account account = make_account(server.url(""), true, refusing);
        const std::string state = start(account);
        handle_deep_link(account, link("state=" + state + "&code=c"));
        ASSERT_TRUE(pump_until(
            [&] {
                const AccountState now = account.get_account();
                return now.this_run_only && now.status == AccountStatus::SignedIn;
            },
            5s))
            << describe(account.get_account());
        EXPECT_EQ(account.token(), Secret("tok-1"));
        const auto warned = logs.find("could not save the sign-in token");
        ASSERT_EQ(warned.size(), 1U);
        EXPECT_EQ(*warned[0].field("error"), "the key store refused it");
        // Signing out ends it.
        (void)run(account.sign_out());
        EXPECT_FALSE(account.get_account().this_run_only);
    }
}

TEST_F(KeyStoreWaitTest, ASignOutDuringAWaitingSaveLeavesNoTokenStored) {
    const Account account = signed_in();
    server.route("POST", "/api/v1/auth/app/logout", HttpReply::json(200, "{}"));
    auto signing_out = IoPump::start(account.sign_out());
    settle();
    EXPECT_FALSE(signing_out->done);  // the deletion waits for the save before it
    // Once the save is through, the deletion follows, so the keyring ends empty.
    store->open();
    ASSERT_TRUE(pump_until([&] { return signing_out->done; }, 5s));
    ASSERT_TRUE(*signing_out->value);
    EXPECT_EQ((*signing_out->value)->status, AccountStatus::SignedOut);
    EXPECT_FALSE(store->stored());
    EXPECT_FALSE(account.get_account().this_run_only);
}

// The reply's head and part of its body, then the connection goes.
HttpReply cut_off(HttpReply reply) {
    reply.fault = HttpReply::Fault::drop_in_body;
    reply.drop_after = 5;
    return reply;
}

// Every way an exchange can fail, and whether its code is sent again: only a send that
// got nothing back from the server is repeated. Anything that came back, even bytes
// that are not HTTP, says the server had the code and may have redeemed it; it ends the
// attempt as the server's failure after that one send.
TEST_F(CallbackTest, AFailedExchangeEndsTheAttemptWithItsReason) {
    struct Case {
        std::string what;
        std::vector<HttpReply> replies;
        SignInError error;
        std::size_t sends;                         // of the code, as the server saw them
        std::optional<std::string> rejected_code;  // the "sign-in exchange rejected" code, when logged
        bool with_client = true;
        bool nothing_listens = false;
    };
    const std::string big_token = R"({"token":")" + std::string(kMaxServerReplyBytes, 'a') + "\"}";
    const std::vector<Case> cases = {
        // Nothing came back: safe to send again, three times in all.
        {"no connection", {}, SignInError::Network, 0, std::nullopt, true, true},
        {"dropped before any byte", {HttpReply::dropped()}, SignInError::Network, 3, std::nullopt},
        {"reset before any byte", {HttpReply::reset()}, SignInError::Network, 3, std::nullopt},
        {"no http client", {}, SignInError::Network, 0, std::nullopt, false},
        // Something came back and could not be read: sent once.
        {"reset mid-head", {HttpReply::reset("HTTP/1.1 200 OK\r\nContent-")}, SignInError::Server, 1, std::nullopt},
        {"cut off mid-head", {HttpReply::bytes("HTTP/1.1 200 OK\r\nContent-")}, SignInError::Server, 1,
         std::nullopt},
        {"garbage status line", {HttpReply::bytes("SSH-2.0-OpenSSH_9.2\r\n\r\n")}, SignInError::Server, 1,
         std::nullopt},
        {"oversized head", {HttpReply::json(200, R"({"token":"a"})").header("X-Big", std::string(100'000, 'h'))},
         SignInError::Server, 1, std::nullopt},
        {"an interim head, then nothing", {HttpReply::bytes("HTTP/1.1 103 Early Hints\r\n\r\n")}, SignInError::Server,
         1, std::nullopt},
        {"200 over the reply limit", {HttpReply::json(200, big_token)}, SignInError::Server, 1, std::nullopt},
        {"200 cut off in its body", {cut_off(HttpReply::json(200, R"({"token":"a-long-token"})"))},
         SignInError::Server, 1, std::nullopt},
        {"200 without a token", {HttpReply::json(200, R"({"tok":"x"})")}, SignInError::Server, 1, std::nullopt},
        {"200 with a number", {HttpReply::json(200, R"({"token":7})")}, SignInError::Server, 1, std::nullopt},
        {"200 with the token twice", {HttpReply::json(200, R"({"token":"a","token":"b"})")}, SignInError::Server, 1,
         std::nullopt},
        {"200 with trailing text", {HttpReply::json(200, R"({"token":"a"} x)")}, SignInError::Server, 1,
         std::nullopt},
        // A status other than 2xx is the server's refusal: sent once.
        {"invalid grant", {HttpReply::json(400, R"({"error":{"code":"invalid_grant"}})")}, SignInError::Expired, 1,
         "invalid_grant"},
        {"400 without an envelope", {HttpReply::html(400, "<p>no</p>")}, SignInError::Server, 1, ""},
        {"401", {HttpReply::json(401, R"({"error":{"code":"unauthorized"}})")}, SignInError::Server, 1,
         "unauthorized"},
        {"503", {HttpReply::json(503, "")}, SignInError::Server, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qx::testing::FakeHttpServer peer;
        if (!c.replies.empty()) peer.route("POST", "/api/v1/auth/app/token", c.replies);
        const std::string site =
            c.nothing_listens ? "http://127.0.0.1:" + std::to_string(closed_port()) : peer.url("");
        const Account account = make_account(site, c.with_client);
        const std::string state = start(account);
        account.publish([](AccountState& s) { s.signed_out_reason = SignedOutReason::Revoked; });
        logs.clear();
        handle_deep_link(account, link("state=" + state + "&code=c"));
        const bool resent = c.error == SignInError::Network && c.with_client;
        if (resent) {
            ASSERT_TRUE(until_retry_pause(700ms));
            clock.advance(ioc, 700ms);
            ASSERT_TRUE(until_retry_pause(1400ms));
            clock.advance(ioc, 1400ms);
        }
        ASSERT_TRUE(pump_until([&] { return account.get_account().status == AccountStatus::SignedOut; }));
        const AccountState after = account.get_account();
        EXPECT_EQ(after.sign_in_error, c.error);
        EXPECT_FALSE(after.sign_in);
        EXPECT_EQ(after.signed_out_reason, SignedOutReason::Revoked);
        EXPECT_FALSE(account.token());
        const auto rejected = logs.find("sign-in exchange rejected");
        ASSERT_EQ(rejected.size(), c.rejected_code ? 1U : 0U);
        if (c.rejected_code) {
            EXPECT_EQ(*rejected[0].field("code"), *c.rejected_code);
        }
        EXPECT_EQ(logs.find("sign-in exchange").size(), resent ? 3U : 0U);
        settle();
        EXPECT_EQ(peer.requests().size(), c.sends);
    }
}

}  // namespace
}  // namespace qx::account
