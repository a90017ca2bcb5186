// Runs only under integration/with_keyring.sh: a private session bus with a fresh,
// unlocked gnome-keyring.

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qx::keychain
