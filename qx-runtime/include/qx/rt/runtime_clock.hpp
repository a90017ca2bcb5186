#pragma once

// The clock every timer of the kit runs on. A RuntimeClock is a qx::Clock (monotonic
// now(), wall-clock unix_ms()) that can also complete a wait at a monotonic instant.
// Production code uses `steady_runtime_clock()` (Asio steady timers); tests use a
// VirtualClock (virtual_clock.hpp) whose time moves only when the test advances it.
//
//     rt::RuntimeClock& clock = rt::steady_runtime_clock();
//     co_await rt::sleep(clock, 200ms);                       // sleep.hpp
//     co_await rt::async_sleep_until(clock, clock.now() + 1s, asio::use_awaitable);

#include <chrono>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include "qx/clock.hpp"

namespace qx::rt {

using Duration = std::chrono::steady_clock::duration;
using Instant = qx::Clock::Instant;

class RuntimeClock : public qx::Clock {
public:
    using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Completes `handler` on its own executor at `deadline` (soon, when it has passed)
    // with success, or with operation_aborted when the wait is cancelled through the
    // handler's cancellation slot (any cancellation type); an emit there after the wait
    // has ended reaches nothing. `ex` is the handler's associated executor, the one the
    // waiting task runs on (a steady clock's timer lives there).
    virtual void async_wait_until(Instant deadline, boost::asio::any_io_executor ex, WaitHandler handler) = 0;

    // A timer that one task waits on again and again (an interval's tick), each wait with
    // the contract of `async_wait_until`, on the executor it was made for. Waits may
    // overlap, each for its own deadline, and end apart: cancelling one ends it alone. A
    // steady clock keeps one Asio timer for the waits one after another instead of making
    // one per wait (a wait that overlaps the one in flight gets a timer of its own); a
    // wait still pending when the Timer is dropped runs to its end.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void async_wait_until(Instant deadline, WaitHandler handler) = 0;
    };
    // By default every wait goes through `async_wait_until` on `ex`.
    [[nodiscard]] virtual std::unique_ptr<Timer> make_timer(boost::asio::any_io_executor ex);
};

// The production clock: steady_clock, system_clock and Asio steady timers.
[[nodiscard]] RuntimeClock& steady_runtime_clock();

namespace detail {
struct InitClockWait {
    template <class Handler>
    void operator()(Handler&& handler, RuntimeClock* clock, Instant deadline) const {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        clock->async_wait_until(deadline, std::move(ex), RuntimeClock::WaitHandler(std::forward<Handler>(handler)));
    }
};
}  // namespace detail

// A wait on `clock` until `deadline`, usable with any completion token (use_awaitable,
// deferred); signature void(error_code).
template <class CompletionToken>
auto async_sleep_until(RuntimeClock& clock, Instant deadline, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        detail::InitClockWait{}, token, &clock, deadline);
}

}  // namespace qx::rt
