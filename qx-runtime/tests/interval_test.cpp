#include "qx/rt/interval.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;
using test::start;

struct TickCase {
    const char* name;
    MissedTick behaviour;
    Duration late;                            // how late the consumer is after the first tick
    std::vector<std::int64_t> expect_ms;      // offsets from start of the ticks it then gets
};

class IntervalMissed : public ::testing::TestWithParam<TickCase> {};

// Period 100 ms; the consumer takes the first tick, stalls, then reads four ticks with
// no further delay. The offsets are the instants the ticks were scheduled for.
TEST_P(IntervalMissed, FollowsTheBehaviour) {
    const TickCase& c = GetParam();
    asio::io_context ioc;
    VirtualClock clock;
    const Instant t0 = clock.now();
    Interval interval(clock, 100ms, c.behaviour);
    std::vector<std::int64_t> seen;
    auto ticks_body = [&]() -> asio::awaitable<void> {
        co_await interval.tick();                       // at once
        co_await async_sleep_until(clock, clock.now() + c.late, asio::use_awaitable);
        for (int i = 0; i < 4; ++i) {
            const Instant t = co_await interval.tick();
            seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
        }
    };
    auto ticks = start(ioc.get_executor(), ticks_body());
    run_until_idle(ioc);
    clock.advance(ioc, 2s);
    ASSERT_TRUE(ticks->done);
    EXPECT_EQ(seen, c.expect_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalMissed,
    ::testing::Values(TickCase{"burst_catches_up", MissedTick::burst, 350ms, {100, 200, 300, 400}},
                      TickCase{"skip_drops_missed", MissedTick::skip, 350ms, {100, 400, 500, 600}},
                      TickCase{"on_time_burst", MissedTick::burst, 0ms, {100, 200, 300, 400}},
                      TickCase{"on_time_skip", MissedTick::skip, 0ms, {100, 200, 300, 400}},
                      TickCase{"late_exactly_on_a_tick_skip", MissedTick::skip, 300ms, {100, 400, 500, 600}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Interval, NextTickIsAPureFunctionOfNow) {
    const Instant s{std::chrono::seconds(10)};
    EXPECT_EQ(next_tick(s, s, 100ms, MissedTick::skip), s + 100ms);
    EXPECT_EQ(next_tick(s, s + 99ms, 100ms, MissedTick::skip), s + 100ms);
    EXPECT_EQ(next_tick(s, s + 100ms, 100ms, MissedTick::skip), s + 200ms);
    EXPECT_EQ(next_tick(s, s + 350ms, 100ms, MissedTick::skip), s + 400ms);
    EXPECT_EQ(next_tick(s, s + 350ms, 100ms, MissedTick::burst), s + 100ms);
}

TEST(Interval, TicksOnlyWhenTheClockIsAdvanced) {
    asio::io_context ioc;
    VirtualClock clock;
    Interval interval(clock, 66ms, MissedTick::skip);
    int count = 0;
    auto loop_body = [&]() -> asio::awaitable<void> {
        for (;;) {
            co_await interval.tick();
            ++count;
        }
    };
    auto loop = start(ioc.get_executor(), loop_body());
    run_until_idle(ioc);
    EXPECT_EQ(count, 1);
    clock.advance(ioc, 65ms);
    EXPECT_EQ(count, 1);
    clock.advance(ioc, 1ms);
    EXPECT_EQ(count, 2);
    clock.advance(ioc, 660ms);
    EXPECT_EQ(count, 12);
    ioc.stop();
}

}  // namespace
}  // namespace qx::rt
