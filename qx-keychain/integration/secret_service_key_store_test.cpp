// Runs only under integration/with_keyring.sh: a private session bus with a fresh,
// unlocked gnome-keyring.

#include <string>

#include <gtest/gtest.h>

#include "keyring_control.hpp"

#include "qx/keychain/secret_service_key_store.hpp"

namespace qx::keychain {
namespace {

constexpr std::string_view kService = "io.orvandelle.desktop";

TEST(SecretServiceKeyStoreTest, RoundTripsReplacesAndRemovesAnItem) {
    SecretServiceKeyStore store;
    ASSERT_TRUE(store.available());

    auto missing = store.read(kService, "openai.apiKey");
    ASSERT_TRUE(missing.has_value()) << missing.error().message;
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(store.write(kService, "openai.apiKey", Secret("sk-first")).has_value());
    ASSERT_TRUE(store.write(kService, "openai.apiKey", Secret("sk-second")).has_value());
    auto read = store.read(kService, "openai.apiKey");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->expose(), "sk-second");

    ASSERT_TRUE(store.remove(kService, "openai.apiKey").has_value());
    auto gone = store.read(kService, "openai.apiKey");
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    // Removing what is not there is not an error.
    EXPECT_TRUE(store.remove(kService, "openai.apiKey").has_value());
}

TEST(SecretServiceKeyStoreTest, ItemsAreKeptApartByServiceAndAccount) {
    SecretServiceKeyStore store;
    ASSERT_TRUE(store.write(kService, "seed.appId", Secret("app")).has_value());
    ASSERT_TRUE(store.write(kService, "seed.accessToken", Secret("token")).has_value());
    ASSERT_TRUE(store.write("other.service", "seed.appId", Secret("elsewhere")).has_value());

    EXPECT_EQ(store.read(kService, "seed.appId").value()->expose(), "app");
    EXPECT_EQ(store.read(kService, "seed.accessToken").value()->expose(), "token");
    EXPECT_EQ(store.read("other.service", "seed.appId").value()->expose(), "elsewhere");

    ASSERT_TRUE(store.remove(kService, "seed.appId").has_value());
    EXPECT_FALSE(store.read(kService, "seed.appId").value().has_value());
    EXPECT_TRUE(store.read("other.service", "seed.appId").value().has_value());
}

TEST(SecretServiceKeyStoreTest, KeepsEveryByteOfTheSecret) {
    SecretServiceKeyStore store;
    const std::string value = std::string("k\xC3\xA9y ") + '\0' + "tail\n";  // non-ASCII, NUL, newline
    ASSERT_TRUE(store.write(kService, "gemini.apiKey", Secret(value)).has_value());
    EXPECT_EQ(store.read(kService, "gemini.apiKey").value()->expose(), value);
}

// A locked keyring that cannot be unlocked (no one answers the password prompt here) is
// a failure of the read and of the removal, never "no item" or a removal that went well;
// once unlocked, the item is there and goes.
TEST(SecretServiceKeyStoreTest, ALockedKeyringIsAFailureUntilItIsUnlocked) {
    SecretServiceKeyStore store;
    ASSERT_TRUE(store.write(kService, "account.token", Secret("tok-locked")).has_value());
    ASSERT_NO_FATAL_FAILURE(testing::lock_keyring());

    auto read = store.read(kService, "account.token");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, KeychainError::Kind::Failed);
    auto removed = store.remove(kService, "account.token");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, KeychainError::Kind::Failed);

    ASSERT_NO_FATAL_FAILURE(testing::unlock_keyring());
    auto kept = store.read(kService, "account.token");
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->expose(), "tok-locked");
    ASSERT_TRUE(store.remove(kService, "account.token").has_value());
    EXPECT_FALSE(store.read(kService, "account.token").value().has_value());
}

}  // namespace
}  // namespace qx::keychain
