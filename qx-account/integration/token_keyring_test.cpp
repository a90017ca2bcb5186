// Runs only under qx-keychain/integration/with_keyring.sh: a private session bus with a
// fresh, unlocked gnome-keyring.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qx/account/account.hpp"
#include "qx/account/token_store.hpp"
#include "qx/keychain/secret_service_key_store.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_window_events.hpp"

namespace qx::account {
namespace {

// The deletion as a task with a result (the pump runs tasks that return one).
boost::asio::awaitable<bool> delete_token(Account account) {
    co_await account.delete_token();
    co_return true;
}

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

    pump.run(delete_token(account));
    EXPECT_EQ(pump.run(account.load_token()), std::nullopt);
    pump.run(delete_token(account));  // nothing left to delete: quiet
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace qx::account
