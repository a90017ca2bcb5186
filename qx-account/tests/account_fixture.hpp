#pragma once

// The fixture of the account tests: an io_context pumped by the test thread, a virtual
// clock for the HTTP client's deadline and the wall-clock time, recording windows and
// browser, an in-memory key store, and a factory for account services over them.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qx/account/account.hpp"
#include "qx/account/product.hpp"
#include "qx/keychain/memory_key_store.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/recording_url_opener.hpp"
#include "qx/testing/recording_window_events.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::account::testing {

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
