/*
 * Checks how timed waits and time limits end, on a hand-moved clock wherever real time is not the
 * point. A coroutine is started and run until it parks on its timer, and only then is the clock
 * advanced, since a sleep counts from the moment it is reached. The closing tests emit a
 * cancellation after the wait has already completed.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "qx/rt/sleep.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;
using test::start;

asio::awaitable<int> value_after(RuntimeClock& clock, Duration d, int v) {
    co_await sleep(clock, d);
    co_return v;
}

struct TimeoutCase {
    const char* name;
    Duration work;
    Duration limit;
    bool expect_value;
};

class Timeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(Timeout, ValueOrTimedOut) {
    const auto& c = GetParam();
    asio::io_context ioc;
    VirtualClock clock;
    auto r = start(ioc.get_executor(), timeout(clock, c.limit, value_after(clock, c.work, 9)));
    run_until_idle(ioc);
    // 20 s is past the longest work (13 s) and the longest limit (12 s), so whichever side wins,
    // the race is over when the checks run.
    clock.advance(ioc, 20s);
    ASSERT_TRUE(r->done);
    ASSERT_FALSE(r->error);
    EXPECT_EQ(r->value->has_value(), c.expect_value);
    if (c.expect_value) {
        EXPECT_EQ(**r->value, 9);
    }
    EXPECT_EQ(clock.pending_timers(), 0u);  // the loser's timer is gone
}

INSTANTIATE_TEST_SUITE_P(Cases, Timeout,
                         ::testing::Values(TimeoutCase{"in_time", 1s, 12s, true},
                                           TimeoutCase{"too_slow", 13s, 12s, false},
                                           TimeoutCase{"instant_work", 0s, 1s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Timeout, ExceptionPassesThrough) {
    asio::io_context ioc;
    VirtualClock clock;
    auto r = start(ioc.get_executor(), timeout(clock, 1s, []() -> asio::awaitable<void> {
        throw std::runtime_error("bad");
        // The unreachable co_return makes the lambda a coroutine, so the throw happens when the
        // awaitable runs and not while the argument is being built.
        co_return;
    }()));
    run_until_idle(ioc);
    ASSERT_TRUE(r->done);
    EXPECT_TRUE(r->error);
}

TEST(Sleep, WakesExactlyAtTheDeadline) {
    asio::io_context ioc;
    VirtualClock clock;
    const Instant t0 = clock.now();
    // The coroutine reaches t0 and clock through the lambda's captures, so the lambda must be a
    // named object that outlives the run.
    auto r_body = [&]() -> asio::awaitable<Duration> {
        co_await sleep(clock, 250ms);
        co_return clock.now() - t0;
    };
    auto r = start(ioc.get_executor(), r_body());
    run_until_idle(ioc);
    clock.advance(ioc, 249ms);
    EXPECT_FALSE(r->done);
    clock.advance(ioc, 10s);
    ASSERT_TRUE(r->done);
    // The advances add up to 10.249 s, yet the body reads 250 ms: advance stops at the deadline
    // and runs the woken coroutine before it moves the clock on.
    EXPECT_EQ(*r->value, Duration(250ms));
}

TEST(VirtualClock, UnixTimeMovesWithTheMonotonicTime) {
    VirtualClock clock(5'000);
    clock.advance(1500ms);
    EXPECT_EQ(clock.unix_ms(), 6'500);
}

TEST(SteadyRuntimeClock, SleepsOnARealTimer) {
    asio::io_context ioc;
    auto& clock = steady_runtime_clock();
    const Instant t0 = clock.now();
    test::run(ioc, sleep(clock, 5ms));
    // A real timer may wake the coroutine late, so only a lower bound is checked.
    EXPECT_GE(clock.now() - t0, Duration(5ms));
}

// A caller may cancel a wait whose completion it has not seen yet, when the wait has
// already ended (its completion queued, or already run): the signal must reach
// nothing of the finished wait, whose timer is gone by then.
TEST(SteadyRuntimeClock, CancellingAFinishedWaitReachesNothing) {
    asio::io_context ioc;
    auto strand = asio::make_strand(ioc.get_executor());
    auto& clock = steady_runtime_clock();
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> ended;
    // The deadline is the present moment, so run() returns with the wait complete and both emits
    // come after it.
    async_sleep_until(clock, clock.now(),
                      asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(strand, [&](auto ec) {
                                                       ended = ec;
                                                   })));
    ioc.run();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    cancel.emit(asio::cancellation_type::terminal);
    cancel.emit(asio::cancellation_type::terminal);
}

TEST(VirtualClock, CancellingAFinishedWaitReachesNothing) {
    asio::io_context ioc;
    auto strand = asio::make_strand(ioc.get_executor());
    VirtualClock clock;
    asio::cancellation_signal cancel;
    // Empty until the handler runs, which tells a handler that never ran from one that got a
    // success code.
    std::optional<boost::system::error_code> ended;
    async_sleep_until(clock, clock.now() + 1s,
                      asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(strand, [&](auto ec) {
                                                       ended = ec;
                                                   })));
    clock.advance(ioc, 1s);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(clock.pending_timers(), 0U);
}

}  // namespace
}  // namespace qx::rt
