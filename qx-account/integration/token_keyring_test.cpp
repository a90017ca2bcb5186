// Runs only under qx-keychain/integration/with_keyring.sh: a private session bus with a
// fresh, unlocked gnome-keyring.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "keyring_control.hpp"
#include "qx/account/account.hpp"
#include "qx/account/sign_out.hpp"
#include "qx/account/token_store.hpp"
#include "qx/keychain/secret_service_key_store.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_window_events.hpp"

namespace qx::account {
namespace {


TEST(TokenKeyringTest, TheTokenIsKeptInTheSecretServiceUnderTheApplicationsItem) {
    qx::testing::IoPump pump;
    qx::testing::LogCapture logs;
    auto keys = std::make_shared<keychain::SecretServiceKeyStore>();
    ASSERT_TRUE(keys->available());
    const Account account({.events = std::make_shared<qx::testing::RecordingWindowEvents>(),
                           .keys = keys,
                           .executor = pump.ioc.get_executor()});

    EXPECT_EQ(pump.run(account.load_token()), std::nullopt);
    EXPECT_TRUE(pump.run(account.save_token(Secret("token-1"))));
    EXPECT_TRUE(pump.run(account.save_token(Secret("token-2"))));  // replaces the item

    // A second process would find it by the service and account names.
    auto stored = keychain::SecretServiceKeyStore().read("io.orvandelle.desktop", "account.token");
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->expose(), "token-2");
    EXPECT_EQ(pump.run(account.load_token()), Secret("token-2"));

    EXPECT_EQ(pump.run(account.delete_token()), TokenRemoval::removed);
    EXPECT_EQ(pump.run(account.load_token()), std::nullopt);
    EXPECT_EQ(pump.run(account.delete_token()), TokenRemoval::removed);  // nothing left to delete: quiet
    EXPECT_TRUE(logs.lines().empty());
}

// A sign-out while the keyring is locked: the token cannot be removed without the
// password, so the sign-out says so, logs it and leaves the user signed in to try
// again; once the keyring is unlocked, the sign-out removes it.
TEST(TokenKeyringTest, ASignOutWithTheKeyringLockedSaysItCouldNotRemoveTheToken) {
    qx::testing::IoPump pump;
    qx::testing::LogCapture logs;
    auto keys = std::make_shared<keychain::SecretServiceKeyStore>();
    const Account account({.events = std::make_shared<qx::testing::RecordingWindowEvents>(),
                           .keys = keys,
                           .executor = pump.ioc.get_executor()});
    ASSERT_TRUE(pump.run(account.save_token(Secret("token-locked"))));
    account.set_token(Secret("token-locked"));
    account.publish([](AccountState& s) { s.status = AccountStatus::SignedIn; });
    ASSERT_NO_FATAL_FAILURE(keychain::testing::lock_keyring());

    const auto refused = pump.run(account.sign_out());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kTokenNotRemovedCode);
    EXPECT_EQ(logs.find("keychain delete").size(), 1U);
    EXPECT_EQ(account.get_account().status, AccountStatus::SignedIn);
    EXPECT_EQ(account.token(), Secret("token-locked"));

    ASSERT_NO_FATAL_FAILURE(keychain::testing::unlock_keyring());
    auto kept = keychain::SecretServiceKeyStore().read("io.orvandelle.desktop", "account.token");
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(*kept, Secret("token-locked"));  // nothing was removed behind the user's back

    const auto signed_out = pump.run(account.sign_out());
    ASSERT_TRUE(signed_out) << signed_out.error().message;
    EXPECT_EQ(signed_out->status, AccountStatus::SignedOut);
    EXPECT_FALSE(account.token());
    auto gone = keychain::SecretServiceKeyStore().read("io.orvandelle.desktop", "account.token");
    ASSERT_TRUE(gone.has_value()) << gone.error().message;
    EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace qx::account
