// Signing out: the server is told when it can be, the local sign-out happens whatever
// it answers, and the command deletes the local data only when asked.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "qx/account/sign_in_callback.hpp"
#include "qx/account/sign_out.hpp"
#include "qx/account/token_store.hpp"
#include "qx/engine/engine.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/json.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::account {
namespace {

using qx::testing::HttpReply;

constexpr std::string_view kLogoutFailed = "server sign-out failed; signing out locally";

class SignOutTest : public testing::AccountTest {
protected:
    // A signed-in account on `peer` with a progress and an error left over.
    Account signed_in(const qx::testing::FakeHttpServer& peer, bool with_client = true, bool with_token = true) {
        const Account a = make_account(peer.url(""), with_client);
        if (with_token) {
            a.set_token(Secret("tok"));
            EXPECT_TRUE(save_stored_token(keys.get(), Secret("tok")));
        }
        a.publish([](AccountState& s) {
            s.status = AccountStatus::SignedIn;
            s.account = AccountInfo{.user_id = "u-1", .name = "Ada"};
            s.refreshed_at_ms = 42;
            s.signed_out_reason = SignedOutReason::Revoked;
            s.sign_in_error = SignInError::Server;
        });
        return a;
    }

    // A signed-in account on `peer` whose token is kept in `store`.
    Account signed_in_with(const std::shared_ptr<testing::BlockingKeyStore>& store,
                           const qx::testing::FakeHttpServer& peer) {
        const Account a = make_account(peer.url(""), true, store);
        store->put(Secret("tok"));
        a.set_token(Secret("tok"));
        a.publish([](AccountState& s) { s.status = AccountStatus::SignedIn; });
        return a;
    }

    // Lets the background work that a sign-out started (its server request) end.
    void settle_background() { pump_for(std::chrono::milliseconds(50)); }

    qx::testing::LogCapture logs;
};

TEST_F(SignOutTest, TheLocalSignOutHappensWhateverTheServerSays) {
    struct Case {
        std::string what;
        std::optional<HttpReply> reply;
        bool with_client;
        bool with_token;
        std::size_t requests;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"200", HttpReply::json(200, "{}"), true, true, 1, 0},
        {"401", HttpReply::json(401, R"({"error":{"code":"unauthorized"}})"), true, true, 1, 0},
        {"500", HttpReply::html(500, "<p>down</p>"), true, true, 1, 0},
        {"unreachable", HttpReply::dropped(), true, true, 1, 1},
        {"no token", HttpReply::json(200, "{}"), true, false, 0, 0},
        {"no http client", std::nullopt, false, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qx::testing::FakeHttpServer peer;
        if (c.reply) peer.route("POST", "/api/v1/auth/app/logout", *c.reply);
        const Account a = signed_in(peer, c.with_client, c.with_token);
        logs.clear();
        const auto after = run(a.sign_out());
        ASSERT_TRUE(after) << after.error().message;

        const AccountState expected{.status = AccountStatus::SignedOut,
                                    .signed_out_reason = SignedOutReason::UserSignedOut,
                                    .refreshed_at_ms = 42};
        EXPECT_EQ(*after, expected);
        EXPECT_EQ(a.get_account(), expected);
        EXPECT_EQ(windows->named("account:changed").back(), to_json_text(expected));
        EXPECT_FALSE(a.token());
        // The stored token is gone by the reply; the server is told after it.
        EXPECT_FALSE(load_stored_token(keys.get()));
        ASSERT_TRUE(pump_until([&] {
            return peer.requests().size() >= c.requests && logs.find(kLogoutFailed).size() >= c.warnings;
        }));
        settle_background();
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), c.requests);
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].method, "POST");
            EXPECT_EQ(requests[0].path, "/api/v1/auth/app/logout");
            EXPECT_EQ(*requests[0].header("authorization"), "Bearer tok");
            EXPECT_TRUE(requests[0].body.empty());
        }
        EXPECT_EQ(logs.find(kLogoutFailed).size(), c.warnings);
    }
}

TEST_F(SignOutTest, SigningOutEndsAWaitingSignIn) {
    qx::testing::FakeHttpServer peer;
    const Account a = make_account(peer.url(""));
    ASSERT_TRUE(a.start_sign_in("en"));
    const auto after = run(a.sign_out());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, AccountStatus::SignedOut);
    EXPECT_FALSE(after->sign_in);
    EXPECT_EQ(after->signed_out_reason, SignedOutReason::UserSignedOut);
    EXPECT_FALSE(a.pending());
    EXPECT_TRUE(peer.requests().empty());
}

TEST(SignOutRequestTest, DeleteLocalDataIsARequiredBoolean) {
    const auto read = [](std::string_view text) { return SignOutRequest::from_json(*json::parse(text)); };
    EXPECT_EQ(read(R"({"deleteLocalData":true})")->delete_local_data, true);
    EXPECT_EQ(read(R"({"deleteLocalData":false,"other":1})")->delete_local_data, false);
    EXPECT_EQ(read("{}").error(), "missing field `deleteLocalData`");
    EXPECT_FALSE(read(R"({"deleteLocalData":"yes"})"));
    EXPECT_FALSE(read(R"({"deleteLocalData":null})"));
    EXPECT_FALSE(read("[]"));
}

TEST_F(SignOutTest, TheCommandDeletesTheLocalDataOnlyWhenAsked) {
    for (const bool delete_local_data : {false, true}) {
        SCOPED_TRACE(delete_local_data);
        qx::testing::TempDir dir;
        auto opened = store::Store::open(dir.path() / "qx.db");
        ASSERT_TRUE(opened);
        const std::shared_ptr<store::Store> store = *opened;
        ASSERT_TRUE(store->upsert_glossary_term(store::GlossaryTermInput{
            .source = "Kubernetes", .mode = GlossaryMode::KeepOriginal, .source_lang = Language::En,
            .target_lang = Language::Zh}));
        auto engine = std::make_shared<engine::Engine>(
            engine::EngineParts{.store = store, .sink = std::make_shared<qx::testing::RecordingEventSink>()},
            Settings::defaults());

        qx::testing::FakeHttpServer peer;
        peer.route("POST", "/api/v1/auth/app/logout", HttpReply::json(200, "{}"));
        const Account a = signed_in(peer);
        const auto reply = run(sign_out(a, *engine, SignOutRequest{.delete_local_data = delete_local_data}));
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, AccountStatus::SignedOut);
        // The server is told after the reply.
        EXPECT_TRUE(pump_until([&] { return peer.requests().size() == 1U; }));
        const auto terms = store->list_glossary();
        ASSERT_TRUE(terms);
        EXPECT_EQ(terms->size(), delete_local_data ? 0U : 1U);
    }
}

// A start-up load that waits on the key store's prompt does not hold a sign-out up: the
// removal does not queue behind it.
TEST_F(SignOutTest, ASignOutDoesNotWaitBehindALoadThatHangs) {
    auto store = std::make_shared<testing::BlockingKeyStore>(testing::BlockingKeyStore::Options{.block_reads = true});
    qx::testing::FakeHttpServer peer;
    const Account a = signed_in_with(store, peer);
    auto load = start(a.load_token());
    ASSERT_TRUE(pump_until([&] { return store->waiting() == 1; }));

    auto out = start(a.sign_out());
    EXPECT_TRUE(pump_until([&] { return out->done; }, std::chrono::seconds(3)));
    if (out->done) {
        ASSERT_TRUE(out->value.has_value());
        EXPECT_TRUE(out->value->has_value());
    }
    EXPECT_EQ(store->stored(), std::nullopt);
    EXPECT_EQ(a.get_account().status, AccountStatus::SignedOut);

    store->open();
    ASSERT_TRUE(pump_until([&] { return load->done && out->done; }));
    EXPECT_EQ(a.token(), std::nullopt);
}

// A removal that outlasted the sign-out's limit, and so left the user signed in, signs
// the user out when it does remove the token.
TEST_F(SignOutTest, ALateRemovalSignsTheUserOut) {
    auto store =
        std::make_shared<testing::BlockingKeyStore>(testing::BlockingKeyStore::Options{.block_removals = true});
    qx::testing::FakeHttpServer peer;
    const Account a = signed_in_with(store, peer);
    // The live session the user started meanwhile ends before the account signs out.
    std::vector<AccountStatus> ended_while;
    a.set_live_session_end([&]() -> boost::asio::awaitable<void> {
        ended_while.push_back(a.get_account().status);
        co_return;
    });

    auto out = start(a.sign_out());
    ASSERT_TRUE(pump_until([&] { return store->waiting() == 1; }));
    clock.advance(kTokenRemoveLimit);
    ASSERT_TRUE(pump_until([&] { return out->done; }));
    ASSERT_TRUE(out->value.has_value());
    ASSERT_FALSE(out->value->has_value());
    EXPECT_EQ(out->value->error().code, kTokenNotRemovedCode);
    EXPECT_EQ(a.get_account().status, AccountStatus::SignedIn);

    store->open();
    EXPECT_TRUE(pump_until([&] { return a.get_account().status == AccountStatus::SignedOut; }, std::chrono::seconds(3)));
    EXPECT_EQ(a.token(), std::nullopt);
    EXPECT_EQ(a.get_account().signed_out_reason, SignedOutReason::UserSignedOut);
    EXPECT_EQ(store->stored(), std::nullopt);
    EXPECT_EQ(ended_while, std::vector<AccountStatus>{AccountStatus::SignedIn});
}

// The sign_out command has already spent part of the session stop's bound (or all of it,
// on a stop that hangs): the account's own end of the live session before it signs out
// waits only for what is left, and a spent bound is not waited for a second time; the
// stop is still started, and goes on by itself.
TEST_F(SignOutTest, TheSessionsEndBeforeASignOutWaitsOnlyForWhatIsLeftOfTheStopsBound) {
    struct Case {
        std::string what;
        rt::Duration left;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"two seconds left", std::chrono::seconds(2), 1},
        {"spent", rt::Duration::zero(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qx::testing::FakeHttpServer peer;
        peer.route("POST", "/api/v1/auth/app/logout", HttpReply::json(200, "{}"));
        const Account a = signed_in(peer);
        int stops = 0;
        a.set_live_session_end([&]() -> boost::asio::awaitable<void> {
            ++stops;
            co_await rt::sleep(clock, std::chrono::hours(1));
        });
        logs.clear();
        auto out = start(a.sign_out(clock.now() + c.left));
        ASSERT_TRUE(pump_until([&] { return stops == 1; }));
        if (c.left > rt::Duration::zero()) {
            pump_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(out->done);
            clock.advance(c.left);
        }
        ASSERT_TRUE(pump_until([&] { return out->done; }));
        ASSERT_TRUE(out->value.has_value());
        ASSERT_TRUE(out->value->has_value());
        EXPECT_EQ((*out->value)->status, AccountStatus::SignedOut);
        EXPECT_EQ(logs.find("sign-out: session did not stop in time").size(), c.warnings);
        clock.advance(std::chrono::hours(1));
        settle_background();
    }
}

// The sign_out command with no session running when it starts: a keyring prompt that
// takes longer than the session stop's bound (but less than the removal's limit), while
// the user starts a session, spends nothing of that bound. The session the user started
// is still ended, and waited for, before the account reads signed out.
TEST_F(SignOutTest, ASessionStartedDuringASlowRemovalEndsBeforeTheSignOut) {
    auto store =
        std::make_shared<testing::BlockingKeyStore>(testing::BlockingKeyStore::Options{.block_removals = true});
    qx::testing::FakeHttpServer peer;
    peer.route("POST", "/api/v1/auth/app/logout", HttpReply::json(200, "{}"));
    const Account a = signed_in_with(store, peer);
    int stops = 0;
    bool stopped = false;
    std::vector<AccountStatus> when_stopped;
    // The stop's coroutine keeps what it uses in its own frame: the hook may go first.
    auto stop = [](rt::RuntimeClock* c, const Account* acc, int* n, bool* done,
                   std::vector<AccountStatus>* seen) -> boost::asio::awaitable<void> {
        ++*n;
        co_await rt::sleep(*c, std::chrono::seconds(1));
        *done = true;
        seen->push_back(acc->get_account().status);
    };
    a.set_live_session_end([&, stop] { return stop(&clock, &a, &stops, &stopped, &when_stopped); });

    // The command, with no session running when it starts.
    qx::testing::TempDir dir;
    auto opened = store::Store::open(dir.path() / "qx.db");
    ASSERT_TRUE(opened);
    auto engine = std::make_shared<engine::Engine>(
        engine::EngineParts{.store = *opened, .sink = std::make_shared<qx::testing::RecordingEventSink>()},
        Settings::defaults());
    auto out = start(sign_out(a, *engine, SignOutRequest{}));
    ASSERT_TRUE(pump_until([&] { return store->waiting() == 1; }));
    clock.advance(kSignOutStopLimit + std::chrono::seconds(1));
    ASSERT_LT(kSignOutStopLimit + std::chrono::seconds(1), kTokenRemoveLimit);
    pump_for(std::chrono::milliseconds(20));
    store->open();
    ASSERT_TRUE(pump_until([&] { return stops == 1; }));
    pump_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(out->done) << "signed out while the session's stop was still under way";
    EXPECT_EQ(a.get_account().status, AccountStatus::SignedIn);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(pump_until([&] { return out->done && stopped; }));
    EXPECT_EQ(when_stopped, std::vector<AccountStatus>{AccountStatus::SignedIn});
    EXPECT_EQ(a.get_account().status, AccountStatus::SignedOut);
    settle_background();
}

// A key store that is not on the bus (closed, not activatable) has removed nothing: the
// user stays signed in, is told, and signs out once the store is back.
TEST_F(SignOutTest, AnUnreachableKeyStoreLeavesTheUserSignedInUntilItIsBack) {
    qx::testing::FakeHttpServer peer;
    const Account a = signed_in(peer);
    keys->set_available(false);
    const auto refused = run(a.sign_out());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kTokenNotRemovedCode);
    EXPECT_EQ(a.get_account().status, AccountStatus::SignedIn);
    EXPECT_EQ(a.token(), Secret("tok"));
    keys->set_available(true);
    EXPECT_EQ(load_stored_token(keys.get()), Secret("tok"));
    EXPECT_TRUE(peer.requests().empty());

    const auto done = run(a.sign_out());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, AccountStatus::SignedOut);
    EXPECT_EQ(load_stored_token(keys.get()), std::nullopt);
}

// A sign-in whose token the key store never held (no store to reach, as on a desktop
// without one, or a store that refused it): a store that cannot be reached at the
// sign-out leaves no copy of it behind, and the sign-out goes through rather than refusing
// for as long as there is no store. A store that is there and keeps its item still refuses.
TEST_F(SignOutTest, ATokenTheKeyStoreNeverHeldSignsOutThoughTheStoreCannotBeReached) {
    using keychain::KeychainError;
    using Op = keychain::MemoryKeyStore::Op;
    struct Case {
        std::string what;
        bool unreachable_at_save;  // else the save is refused
        bool unreachable_at_removal;  // else the removal fails, the store being there
        bool signs_out;
    };
    const std::vector<Case> cases = {
        {"no store at all", true, true, true},
        {"refused, then gone", false, true, true},
        {"gone, then back and locked", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qx::testing::FakeHttpServer peer;
        peer.route("POST", "/api/v1/auth/app/logout", HttpReply::json(200, "{}"));
        keys = std::make_shared<keychain::MemoryKeyStore>();
        if (c.unreachable_at_save) {
            keys->set_available(false);
        } else {
            keys->fail(Op::Write, KeychainError::failed("the collection is locked"));
        }
        const Account a = make_account(peer.url(""));
        const std::uint64_t generation = a.set_token(Secret("tok"));
        a.publish([](AccountState& s) { s.status = AccountStatus::SignedIn; });
        const auto kept = [](Account a, std::uint64_t generation) -> boost::asio::awaitable<bool> {
            co_await keep_token(a, Secret("tok"), generation);
            co_return true;
        };
        ASSERT_TRUE(run(kept(a, generation)));
        ASSERT_TRUE(a.get_account().this_run_only);
        keys->set_available(!c.unreachable_at_removal);
        if (!c.unreachable_at_removal) keys->fail(Op::Remove, KeychainError::failed("the collection is locked"));

        const auto out = run(a.sign_out());
        if (!c.signs_out) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().code, kTokenNotRemovedCode);
            EXPECT_EQ(a.token(), Secret("tok"));
            EXPECT_EQ(a.get_account().status, AccountStatus::SignedIn);
            continue;
        }
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status, AccountStatus::SignedOut);
        EXPECT_EQ(out->signed_out_reason, SignedOutReason::UserSignedOut);
        EXPECT_EQ(a.token(), std::nullopt);
        EXPECT_TRUE(pump_until([&] { return peer.requests().size() == 1U; }));
    }
}

TEST_F(SignOutTest, AFailedDeletionLeavesTheUserSignedInWithTheToken) {
    // An engine without a store: the deletion fails and the user stays signed in.
    auto engine = std::make_shared<engine::Engine>(
        engine::EngineParts{.sink = std::make_shared<qx::testing::RecordingEventSink>()}, Settings::defaults());
    qx::testing::FakeHttpServer peer;
    const Account a = signed_in(peer);
    const AccountState before = a.get_account();
    const auto reply = run(sign_out(a, *engine, SignOutRequest{.delete_local_data = true}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "internal");
    EXPECT_EQ(a.get_account(), before);
    EXPECT_EQ(a.token(), Secret("tok"));
    EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace qx::account
