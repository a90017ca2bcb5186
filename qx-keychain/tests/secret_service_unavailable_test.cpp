#include <cstdlib>

#include <gtest/gtest.h>

#include "qx/keychain/secret_service_key_store.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::keychain {
namespace {

// With no session bus to reach, every operation reports the keychain unavailable, and
// a write leaves nothing behind on disk in place of the Secret Service.
TEST(SecretServiceKeyStoreTest, WithoutASessionBusEveryOperationReportsUnavailable) {
    qx::testing::TempDir home;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::unsetenv("DISPLAY");

    SecretServiceKeyStore store;
    EXPECT_FALSE(store.available());
    auto read = store.read("io.orvandelle.desktop", "openai.apiKey");
    auto write = store.write("io.orvandelle.desktop", "openai.apiKey", Secret("sk-secret"));
    auto remove = store.remove("io.orvandelle.desktop", "openai.apiKey");
    ASSERT_FALSE(read.has_value());
    ASSERT_FALSE(write.has_value());
    ASSERT_FALSE(remove.has_value());
    for (const KeychainError& e : {read.error(), write.error(), remove.error()}) {
        EXPECT_EQ(e.kind, KeychainError::Kind::Unavailable) << e.message;
        EXPECT_TRUE(e.message.starts_with("keychain unavailable")) << e.message;
        EXPECT_EQ(e.message.find("sk-secret"), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace qx::keychain
