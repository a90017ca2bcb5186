// The sign-in token in the key store, against the in-memory store with its injected
// failures; the real Secret Service is the keyring test's.

#include "qx/account/token_store.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::account {
namespace {

using keychain::KeychainError;
using keychain::MemoryKeyStore;
using Op = MemoryKeyStore::Op;

// Saves, loads and deletes the sign-in token through an `Account`, checking both the result and
// the log lines of each step. `run` drives each coroutine to its result, and tests that need a
// different store replace `keys` before calling `make_account`. The helper here awaits a deletion,
// drops its `TokenRemoval` and returns true, so that true says only that the deletion finished,
// not that anything was removed.
boost::asio::awaitable<bool> delete_token(Account account) {
    co_await account.delete_token();
    co_return true;
}

class TokenStoreTest : public testing::AccountTest {};

TEST_F(TokenStoreTest, TheTokenRoundTripsThroughTheApplicationsItem) {
    const Account account = make_account();
    qx::testing::LogCapture logs;

    EXPECT_EQ(run(account.load_token()), std::nullopt);  // nothing stored yet: quiet
    EXPECT_TRUE(run(account.save_token(Secret("tok-1"))));
    // Looks in the store itself, so a token kept only in memory would not pass.
    EXPECT_TRUE(keys->contains("io.orvandelle.desktop", "account.token"));
    EXPECT_EQ(run(account.load_token()), Secret("tok-1"));
    EXPECT_TRUE(run(account.save_token(Secret("tok-2"))));
    EXPECT_EQ(run(account.load_token()), Secret("tok-2"));

    EXPECT_TRUE(run(delete_token(account)));
    EXPECT_FALSE(keys->contains("io.orvandelle.desktop", "account.token"));
    EXPECT_TRUE(run(delete_token(account)));  // a token that is not there: quiet
    EXPECT_EQ(run(account.load_token()), std::nullopt);
    // The capture began before the first load, so this covers the whole sequence, including the
    // load and the delete that found nothing.
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(account.token(), std::nullopt);  // the stored copy is apart from the one in memory
}

TEST_F(TokenStoreTest, AFailedReadOrDeleteAndAnUnreachableStoreAreLoggedAWriteIsTheCallers) {
    struct Case {
        std::string what;
        // Empty means the whole store is switched off rather than one operation failing.
        std::optional<Op> failing;
        KeychainError error;
        std::vector<std::string> load_logs, save_logs, delete_logs;
    };
    const KeychainError locked = KeychainError::failed("locked");
    const KeychainError gone = KeychainError::unavailable("no Secret Service");
    // A failed write expects no log line, only the false that `save_token` returns. An unavailable
    // store is logged by all three operations.
    const std::vector<Case> cases = {
        {"read fails", Op::Read, locked, {"could not load the sign-in token"}, {}, {}},
        {"write fails", Op::Write, locked, {}, {}, {}},
        {"delete fails", Op::Remove, locked, {}, {}, {"keychain delete"}},
        {"no Secret Service", std::nullopt, gone, {"keychain unavailable"}, {"keychain unavailable"},
         {"keychain unavailable"}},
        {"delete unreachable", Op::Remove, gone, {}, {}, {"keychain unavailable"}},
    };
    // Checks the level and the error field of every captured line on the way, so the cases need to
    // list only message texts.
    const auto messages = [](const qx::testing::LogCapture& logs) {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.level, log::Level::warn);
            EXPECT_NE(line.field("error"), nullptr);
            out.push_back(line.message);
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        keys = std::make_shared<MemoryKeyStore>();
        // Seeded before the failure is injected; with writes already failing, this one would fail
        // too.
        ASSERT_TRUE(keys->write("io.orvandelle.desktop", "account.token", Secret("old")));
        if (c.failing) {
            keys->fail(*c.failing, c.error);
        } else {
            keys->set_available(false);
        }
        const Account account = make_account();
        // With the store switched off `failing` is empty, so both flags are true. In "delete
        // unreachable" both are false: the load still gives "old" and the save succeeds.
        const bool reads_fail = c.failing == Op::Read || !c.failing;
        const bool writes_fail = c.failing == Op::Write || !c.failing;

        {
            qx::testing::LogCapture logs;
            const auto loaded = run(account.load_token());
            // The result has two layers: an error when the read failed, otherwise an optional
            // token that may be empty.
            if (c.failing == Op::Read) {
                // A store that is there but does not give the token is not "no token".
                ASSERT_FALSE(loaded);
                EXPECT_EQ(loaded.error(), c.error.message);
            } else {
                ASSERT_TRUE(loaded);
                // `reads_fail` can be true here only for the switched-off store, which loads as no
                // token rather than as an error.
                EXPECT_EQ(*loaded, reads_fail ? std::nullopt : std::optional<Secret>(Secret("old")));
            }
            EXPECT_EQ(messages(logs), c.load_logs);
        }
        {
            qx::testing::LogCapture logs;
            EXPECT_EQ(run(account.save_token(Secret("new"))), !writes_fail);
            EXPECT_EQ(messages(logs), c.save_logs);
        }
        {
            qx::testing::LogCapture logs;
            // A store that cannot be reached has removed nothing.
            const TokenRemoval expected = c.error.kind == KeychainError::Kind::Unavailable
                                              ? TokenRemoval::unreachable
                                              : (c.failing == Op::Remove ? TokenRemoval::failed : TokenRemoval::removed);
            EXPECT_EQ(run(account.delete_token()), expected);
            EXPECT_EQ(messages(logs), c.delete_logs);
        }
    }
}

TEST_F(TokenStoreTest, WithoutAKeyStoreTheTokenLivesInMemoryOnly) {
    keys = nullptr;
    const Account account = make_account();
    qx::testing::LogCapture logs;
    EXPECT_FALSE(run(account.save_token(Secret("tok"))));
    account.set_token(Secret("tok"));  // the run goes on with the token in memory
    EXPECT_EQ(account.token(), Secret("tok"));
    EXPECT_EQ(run(account.load_token()), std::nullopt);  // the next start finds none
    // One line from the save and one from the load.
    EXPECT_EQ(logs.find("keychain unavailable").size(), 2U);
}

}  // namespace
}  // namespace qx::account
