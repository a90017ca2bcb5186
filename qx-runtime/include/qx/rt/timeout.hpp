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

#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "qx/rt/detail/race.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::rt {

// The time limit passed first.
struct TimedOut {
    [[nodiscard]] static constexpr const char* message() { return "timed out"; }
    friend bool operator==(TimedOut, TimedOut) = default;
};

// Runs `op` until it ends or until `deadline` has passed on `clock`.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout_at(RuntimeClock& clock, Instant deadline,
                                                             boost::asio::awaitable<T> op) {
    auto timer = [&clock, deadline](auto completion) { return async_sleep_until(clock, deadline, std::move(completion)); };
    auto ended = co_await detail::race(std::move(op), timer);
    if (!ended) co_return std::unexpected(TimedOut{});
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, TimedOut>{};
    } else {
        co_return std::expected<T, TimedOut>(std::move(*ended));
    }
}

template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout(RuntimeClock& clock, Duration limit,
                                                          boost::asio::awaitable<T> op) {
    return timeout_at(clock, clock.now() + limit, std::move(op));
}

}  // namespace qx::rt
