/*
 * Pins down what callers may expect of the in-memory store: entries kept apart by service,
 * overwriting, harmless repeated removal, and failures that leave stored entries alone. Each test
 * has its own store, but the steps within a test build on each other.
 */
#include <gtest/gtest.h>

#include "qx/keychain/memory_key_store.hpp"

namespace qx::keychain {
namespace {

TEST(MemoryKeyStoreTest, ReadsWritesAndRemovesByServiceAndAccount) {
    MemoryKeyStore store;
    EXPECT_TRUE(store.available());
    EXPECT_FALSE(store.read("svc", "a").value().has_value());

    ASSERT_TRUE(store.write("svc", "a", Secret("one")).has_value());
    // The same pair again: the later value must replace "one".
    ASSERT_TRUE(store.write("svc", "a", Secret("two")).has_value());
    ASSERT_TRUE(store.write("other", "a", Secret("three")).has_value());
    EXPECT_EQ(store.read("svc", "a").value()->expose(), "two");
    EXPECT_EQ(store.read("other", "a").value()->expose(), "three");

    ASSERT_TRUE(store.remove("svc", "a").has_value());
    EXPECT_TRUE(store.remove("svc", "a").has_value());  // already gone
    EXPECT_FALSE(store.read("svc", "a").value().has_value());
    EXPECT_TRUE(store.contains("other", "a"));
    // The four are the empty read at the start, "two", "three" and the empty read after removal. A
    // read that finds nothing counts; contains does not.
    EXPECT_EQ(store.read_count(), 4U);
}

TEST(MemoryKeyStoreTest, InjectedFailuresAndUnavailabilityAreReported) {
    MemoryKeyStore store;
    ASSERT_TRUE(store.write("svc", "a", Secret("one")).has_value());

    // Only removal is made to fail, and the entry must survive the failed attempt.
    store.fail(MemoryKeyStore::Op::Remove, KeychainError::failed("locked"));
    auto removed = store.remove("svc", "a");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message, "keychain error: locked");
    EXPECT_TRUE(store.contains("svc", "a"));
    store.fail(MemoryKeyStore::Op::Remove, std::nullopt);

    store.set_available(false);
    EXPECT_FALSE(store.available());
    // The write goes to the new account "b", so the contains check after the loop can show that a
    // refused write stored nothing.
    for (const auto& error : {store.read("svc", "a").error(), store.write("svc", "b", Secret("x")).error(),
                              store.remove("svc", "a").error()}) {
        EXPECT_EQ(error, KeychainError::unavailable());
        EXPECT_EQ(error.message, "keychain unavailable");
    }
    EXPECT_FALSE(store.contains("svc", "b"));

    store.set_available(true);
    EXPECT_EQ(store.read("svc", "a").value()->expose(), "one");
}

}  // namespace
}  // namespace qx::keychain
