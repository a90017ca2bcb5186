#pragma once

// The fixture of the connector tests: an io_context pumped by the test thread (see
// qx/testing/io_pump.hpp), a virtual clock for every deadline, and the process's TLS
// configuration trusting the test CA.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "qx/net/connect_options.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::net::testing {

namespace asio = boost::asio;

using qx::testing::Pending;

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class NetTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    void SetUp() override { ASSERT_TRUE(use_process_tls_roots(qx::testing::TestCa::shared().root_pem())); }

    ConnectOptions options() { return ConnectOptions{.clock = &clock, .tls = std::nullopt}; }

    rt::VirtualClock clock;
};

}  // namespace qx::net::testing
