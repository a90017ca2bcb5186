#pragma once

// The fixture of the connector tests: an io_context run by the test thread, a virtual
// clock for every deadline, and the process's TLS configuration trusting the test CA.
// The fake peers run on their own threads with real loopback sockets, so the test
// thread pumps the io_context until what it waits for has happened (bounded in real
// time only as a guard against a hang; nothing is timed by it).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/net/connect_options.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::net::testing {

namespace asio = boost::asio;

// The outcome of a spawned coroutine, filled in when it ends.
template <class T>
struct Pending {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

class NetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(use_process_tls_roots(qx::testing::TestCa::shared().root_pem())); }

    ConnectOptions options() { return ConnectOptions{.clock = &clock, .tls = std::nullopt}; }

    template <class T>
    std::shared_ptr<Pending<T>> start(asio::awaitable<T> op) {
        auto p = std::make_shared<Pending<T>>();
        asio::co_spawn(ioc, wrap(std::move(op)), [p](std::exception_ptr e, std::optional<T> v) {
            p->error = e;
            p->value = std::move(v);
            p->done = true;
        });
        return p;
    }

    // Runs the io_context until `pred` holds; fails the test after 20 s of real time.
    bool pump_until(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "gave up waiting";
                return false;
            }
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Runs `op` to its end and returns its result.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto p = start(std::move(op));
        pump_until([&] { return p->done; });
        if (p->error) std::rethrow_exception(p->error);
        return std::move(*p->value);
    }

    asio::io_context ioc;
    rt::VirtualClock clock;

private:
    template <class T>
    static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> op) {
        co_return std::optional<T>(co_await std::move(op));
    }
};

}  // namespace qx::net::testing
