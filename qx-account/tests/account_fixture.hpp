#pragma once

// The fixture of the account tests: an io_context pumped by the test thread, a virtual
// clock for the HTTP client's deadline and the wall-clock time, recording windows and
// browser, an in-memory key store, and a factory for account services over them.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "qx/account/account.hpp"
#include "qx/account/product.hpp"
#include "qx/keychain/key_store.hpp"
#include "qx/keychain/memory_key_store.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/recording_url_opener.hpp"
#include "qx/testing/recording_window_events.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::account::testing {

// A key store that waits, as a locked keyring waits for its password, until the test
// lets it through: its writes (and, when asked, its reads too) wait; with `refuse`,
// writes are refused at once. Deletions answer at once unless asked to wait as well.
class BlockingKeyStore final : public keychain::KeyStore {
public:
    struct Options {
        bool refuse = false;       // writes fail at once, as a collection that stays locked
        bool block_reads = false;     // reads wait like writes
        bool block_removals = false;  // deletions wait like writes
    };
    explicit BlockingKeyStore(bool refuse = false) : options_{.refuse = refuse} {}
    explicit BlockingKeyStore(Options options) : options_(options) {}

    bool available() const override { return true; }
    std::expected<std::optional<Secret>, keychain::KeychainError> read(std::string_view, std::string_view) override {
        std::unique_lock lock(mutex_);
        if (options_.block_reads) wait_open(lock);
        return stored_;
    }
    std::expected<void, keychain::KeychainError> write(std::string_view, std::string_view,
                                                       const Secret& secret) override {
        std::unique_lock lock(mutex_);
        if (options_.refuse) return std::unexpected(keychain::KeychainError::failed("the collection is locked"));
        wait_open(lock);
        stored_ = secret;
        return {};
    }
    std::expected<void, keychain::KeychainError> remove(std::string_view, std::string_view) override {
        std::unique_lock lock(mutex_);
        if (options_.block_removals) wait_open(lock);
        stored_.reset();
        return {};
    }

    // Lets every waiting call through, now and later.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Calls waiting now.
    [[nodiscard]] int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    [[nodiscard]] std::optional<Secret> stored() const {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    void put(Secret secret) {
        std::lock_guard lock(mutex_);
        stored_ = std::move(secret);
    }

private:
    void wait_open(std::unique_lock<std::mutex>& lock) {
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const Options options_;
    bool open_ = false;             // guarded by mutex_
    int waiting_ = 0;               // guarded by mutex_
    std::optional<Secret> stored_;  // guarded by mutex_
};

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class AccountTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    // A service for `site` with an HTTP client on the virtual clock that trusts the test
    // CA (or none), keeping its token in `store` (null: `keys`).
    Account make_account(std::string site = "https://site.test", bool with_client = true,
                         std::shared_ptr<keychain::KeyStore> store = nullptr) {
        std::optional<net::HttpClient> client;
        if (with_client) {
            auto built = build_server_client(std::nullopt, &clock,
                                             net::TlsClientConfig::build(qx::testing::TestCa::shared().root_pem()));
            EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
            if (built) client = std::move(*built);
        }
        return Account({.site = std::move(site),
                        .device_id = std::string(64, 'a'),
                        .client = std::move(client),
                        .events = windows,
                        .opener = opener,
                        .keys = store ? std::move(store) : keys,
                        .executor = ioc.get_executor(),
                        .clock = &clock});
    }

    rt::VirtualClock clock;
    std::shared_ptr<qx::testing::RecordingWindowEvents> windows =
        std::make_shared<qx::testing::RecordingWindowEvents>();
    std::shared_ptr<qx::testing::RecordingUrlOpener> opener = std::make_shared<qx::testing::RecordingUrlOpener>();
    std::shared_ptr<keychain::MemoryKeyStore> keys = std::make_shared<keychain::MemoryKeyStore>();
};

}  // namespace qx::account::testing
