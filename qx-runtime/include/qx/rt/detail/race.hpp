#pragma once

// The race under `timeout` and `unless_cancelled`: an operation against a wait that
// never yields a value (a timer, a token). The operation's result when it ends first
// (its exception passes through); nullopt when the wait ends first, after the
// operation has been cancelled and has ended. A wait that ends with an error means the
// race itself was cancelled: it throws system_error.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qx::rt::detail {

// What an operation of type T yields in a race: T, or std::monostate for void.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<std::optional<RaceValue<T>>> race_value(boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::optional<std::monostate>(std::in_place);
    } else {
        co_return std::optional<T>(co_await std::move(op));
    }
}

// Runs `op` against `start_wait(completion_token)`, an asynchronous wait void(error_code).
template <class T, class StartWait>
boost::asio::awaitable<std::optional<RaceValue<T>>> race(boost::asio::awaitable<T> op, StartWait start_wait) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, value, wait_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, race_value(std::move(op)), asio::deferred),
                                                         start_wait(asio::bind_executor(ex, asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        co_return std::move(value);
    }
    if (wait_ec) throw boost::system::system_error(wait_ec);
    co_return std::nullopt;
}

}  // namespace qx::rt::detail
