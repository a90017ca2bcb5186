#pragma once

// An io_context run by the test thread. Fake peers run on their own threads with real
// loopback sockets, so the test thread pumps the io_context until what it waits for has
// happened (bounded in real time only as a guard against a hang; nothing is timed by it).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qx::testing {

// The outcome of a spawned coroutine, filled in when it ends.
template <class T>
struct Pending {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

// The pump's io_context, which a test may end before its own destruction.
class PumpContext : public boost::asio::io_context {
public:
    using boost::asio::io_context::shutdown;
};

class IoPump {
public:
    // Spawns `op` on the io_context; the result says when it has ended and how.
    template <class T>
    std::shared_ptr<Pending<T>> start(boost::asio::awaitable<T> op) {
        auto p = std::make_shared<Pending<T>>();
        boost::asio::co_spawn(ioc, wrap(std::move(op)), [p](std::exception_ptr e, std::optional<T> v) {
            p->error = e;
            p->value = std::move(v);
            p->done = true;
        });
        return p;
    }

    // Runs the io_context until `pred` holds; fails the test after `limit` of real time.
    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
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

    // Runs the io_context for a while of real time (lets loopback traffic settle).
    void pump_for(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(2));
        }
    }

    // Runs `op` to its end and returns its result; throws when it does not end within
    // `limit` of real time (the io_context is shut down then, so that nothing of `op`
    // runs on after the test).
    template <class T>
    T run(boost::asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto p = start(std::move(op));
        if (!pump_until([&] { return p->done; }, limit)) {
            shut_down();
            throw std::runtime_error("the operation did not end");
        }
        if (p->error) std::rethrow_exception(p->error);
        return std::move(*p->value);
    }

    // Destroys every task and handler still queued on the io_context (a task that a
    // failed wait left in the middle of its work) while the objects they use still
    // exist; the io_context runs nothing afterwards.
    void shut_down() {
        ioc.stop();
        ioc.shutdown();
    }

    PumpContext ioc;

private:
    template <class T>
    static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> op) {
        co_return std::optional<T>(co_await std::move(op));
    }
};

}  // namespace qx::testing
