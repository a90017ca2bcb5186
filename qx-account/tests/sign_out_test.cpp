// Signing out: the server is told when it can be, the local sign-out happens whatever
// it answers, and the command deletes the local data only when asked.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "qx/account/sign_out.hpp"
#include "qx/account/token_store.hpp"
#include "qx/engine/engine.hpp"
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
