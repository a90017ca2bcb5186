/*
 * Races an operation against a cancellation token on a hand-moved clock and checks what the caller
 * gets: the value, or true for an operation without one, if the work ends first, otherwise nothing
 * or false. Each case runs twice, once per kind of operation, on a fresh context, clock and token.
 * An exception from the operation reaches the caller as an error.
 */
#include "qx/rt/unless_cancelled.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "qx/rt/sleep.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;
using test::start;

// The flag is set when the body first runs, not when the awaitable is created, so it stays false
// for an operation cancelled before its start.
asio::awaitable<int> value_after(RuntimeClock& clock, Duration d, int v, bool* started) {
    *started = true;
    co_await sleep(clock, d);
    co_return v;
}

asio::awaitable<void> done_after(RuntimeClock& clock, Duration d, bool* started) {
    *started = true;
    co_await sleep(clock, d);
}

struct RaceCase {
    const char* name;
    Duration work;
    std::optional<Duration> cancel_at;  // nullopt: never; 0: before the start
    bool expect_value;
    bool expect_started;
};

class UnlessCancelled : public ::testing::TestWithParam<RaceCase> {};

// The same race for an operation with a value and one without.
TEST_P(UnlessCancelled, ValueOrNothing) {
    const auto& c = GetParam();
    for (const bool with_value : {true, false}) {
        asio::io_context ioc;
        VirtualClock clock;
        CancellationToken token;
        if (c.cancel_at == Duration::zero()) token.cancel();
        bool started = false;
        std::shared_ptr<test::Outcome<std::optional<int>>> valued;
        std::shared_ptr<test::Outcome<bool>> plain;
        if (with_value) {
            valued = start(ioc.get_executor(), unless_cancelled(token, value_after(clock, c.work, 7, &started)));
        } else {
            plain = start(ioc.get_executor(), unless_cancelled(token, done_after(clock, c.work, &started)));
        }
        run_until_idle(ioc);
        if (c.cancel_at && *c.cancel_at > Duration::zero()) {
            // The operation is parked by now; in cancelled_midway this moves it 2 s into its 5 s
            // of work, so the token fires with the timer still pending.
            clock.advance(ioc, *c.cancel_at);
            token.cancel();
            run_until_idle(ioc);
        }
        // Longer than the longest work in the table (5 s), so an operation that was not cancelled
        // has ended before the checks.
        clock.advance(ioc, 10s);
        EXPECT_EQ(started, c.expect_started);
        EXPECT_EQ(clock.pending_timers(), 0u);  // a cancelled operation is gone, not left running
        if (with_value) {
            ASSERT_TRUE(valued->done);
            ASSERT_FALSE(valued->error);
            EXPECT_EQ(*valued->value, c.expect_value ? std::optional<int>(7) : std::nullopt);
        } else {
            ASSERT_TRUE(plain->done);
            ASSERT_FALSE(plain->error);
            EXPECT_EQ(*plain->value, c.expect_value);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnlessCancelled,
                         ::testing::Values(RaceCase{"ends_first", 1s, std::nullopt, true, true},
                                           RaceCase{"cancelled_midway", 5s, 2s, false, true},
                                           RaceCase{"cancelled_before", 1s, Duration::zero(), false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnlessCancelled, ExceptionPassesThrough) {
    asio::io_context ioc;
    CancellationToken token;
    auto r = start(ioc.get_executor(), unless_cancelled(token, []() -> asio::awaitable<int> {
        throw std::runtime_error("bad");
        // Never reached, but it makes the lambda a coroutine, so the exception comes from running
        // the awaitable.
        co_return 0;
    }()));
    run_until_idle(ioc);
    ASSERT_TRUE(r->done);
    EXPECT_TRUE(r->error);
}

}  // namespace
}  // namespace qx::rt
