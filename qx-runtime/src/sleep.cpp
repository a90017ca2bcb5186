/*
 * Coroutine sleeps that all end up in async_sleep_until() with an absolute deadline.
 */
#include "qx/rt/sleep.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace qx::rt {

boost::asio::awaitable<void> sleep_until(RuntimeClock& clock, Instant deadline) {
    co_await async_sleep_until(clock, deadline, boost::asio::use_awaitable);
}

// Not a coroutine: the deadline counts from this call, not from the co_await.
boost::asio::awaitable<void> sleep(RuntimeClock& clock, Duration d) {
    return sleep_until(clock, clock.now() + d);
}

boost::asio::awaitable<void> wait_deadline(RuntimeClock& clock, std::optional<Instant> deadline) {
    co_await async_sleep_until(clock, deadline.value_or(Instant::max()), boost::asio::use_awaitable);
}

}  // namespace qx::rt
