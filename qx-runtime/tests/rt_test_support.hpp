#pragma once

// Starts coroutines on an io_context and keeps their outcome for the test to inspect.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace qx::rt {
namespace asio = boost::asio;
}

namespace qx::rt::test {

template <class T>
struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
};
template <>
struct Outcome<void> {
    bool done = false;
    std::exception_ptr error;
};

// Spawns `op` on `ex`; the returned outcome fills in when it ends.
template <class T, class Ex>
std::shared_ptr<Outcome<T>> start(const Ex& ex, asio::awaitable<T> op) {
    auto out = std::make_shared<Outcome<T>>();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ex, std::move(op), [out](std::exception_ptr e) {
            out->done = true;
            out->error = e;
        });
    } else {
        asio::co_spawn(ex, [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(op));
        }(std::move(op)), [out](std::exception_ptr e, std::optional<T> v) {
            out->done = true;
            out->error = e;
            out->value = std::move(v);
        });
    }
    return out;
}

// Runs `op` on `ex` (an executor of `ioc`) until it ends and returns its value
// (rethrowing its exception).
template <class T, class Ex>
T run_with(asio::io_context& ioc, const Ex& ex, asio::awaitable<T> op) {
    auto out = start(ex, std::move(op));
    ioc.restart();
    ioc.run();
    if (!out->done) throw std::logic_error("the coroutine did not finish");
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// Runs `op` on `ioc` until it ends and returns its value (rethrowing its exception).
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> op) {
    return run_with(ioc, ioc.get_executor(), std::move(op));
}

// The same on a strand over `ioc`: for what needs a serialising executor (a selector).
template <class T>
T run_on_strand(asio::io_context& ioc, asio::awaitable<T> op) {
    return run_with(ioc, asio::make_strand(ioc), std::move(op));
}

// Whether the exception is system_error(operation_aborted).
inline bool is_aborted(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

}  // namespace qx::rt::test
