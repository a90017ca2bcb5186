#pragma once

// Bounds an operation by a time limit on a RuntimeClock.
//
//     auto r = co_await rt::timeout(clock, 12s, provider.connect(config));
//     if (!r) co_return fail("connect timed out");           // r.error() is TimedOut
//     ProviderSession session = std::move(*r);
//
// When the limit passes, the operation is cancelled (terminal) and `timeout` waits for
// it to end before answering TimedOut; an operation that ignores cancellation delays
// the answer until it ends. An exception of the operation passes through.

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qx/rt/runtime_clock.hpp"

namespace qx::rt {

// The time limit passed first.
struct TimedOut {
    [[nodiscard]] static constexpr const char* message() { return "timed out"; }
    friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

// Runs `op` until it ends or until `limit` has passed on `clock`.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout_at(RuntimeClock& clock, Instant deadline,
                                                             boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<T>) {
        auto [order, op_error, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, std::move(op), asio::deferred),
                async_sleep_until(clock, deadline, asio::bind_executor(ex, asio::deferred)))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (op_error) std::rethrow_exception(op_error);
            co_return std::expected<void, TimedOut>{};
        }
        if (timer_ec) throw boost::system::system_error(timer_ec);  // the timeout itself was cancelled
        co_return std::unexpected(TimedOut{});
    } else {
        auto [order, op_error, value, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, detail::wrap_optional(std::move(op)), asio::deferred),
                async_sleep_until(clock, deadline, asio::bind_executor(ex, asio::deferred)))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (op_error) std::rethrow_exception(op_error);
            co_return std::expected<T, TimedOut>(std::move(*value));
        }
        if (timer_ec) throw boost::system::system_error(timer_ec);
        co_return std::unexpected(TimedOut{});
    }
}

template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout(RuntimeClock& clock, Duration limit,
                                                          boost::asio::awaitable<T> op) {
    return timeout_at(clock, clock.now() + limit, std::move(op));
}

}  // namespace qx::rt
