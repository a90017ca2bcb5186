#include "qx/rt/interval.hpp"

#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "qx/rt/mpsc.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/selector.hpp"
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

// A virtual clock that counts the timers asked of it.
class TimerCountingClock final : public RuntimeClock {
public:
    Instant now() const override { return inner.now(); }
    std::int64_t unix_ms() const override { return inner.unix_ms(); }
    std::int64_t unix_us() const override { return inner.unix_us(); }
    void async_wait_until(Instant deadline, asio::any_io_executor ex, WaitHandler handler) override {
        ++waits;
        inner.async_wait_until(deadline, std::move(ex), std::move(handler));
    }
    std::unique_ptr<Timer> make_timer(asio::any_io_executor ex) override {
        ++timers;
        return RuntimeClock::make_timer(std::move(ex));
    }

    VirtualClock inner;
    int timers = 0;
    int waits = 0;
};

// The ticks of one task wait on one timer of the clock; a wait from another executor
// gets a timer of its own.
TEST(Interval, WaitsOnOneTimerOfItsClockPerExecutor) {
    asio::io_context ioc;
    TimerCountingClock clock;
    Interval interval(clock, 20ms, MissedTick::skip, clock.now() + 20ms);
    int ticks = 0;
    auto ticking = [&](int n) -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
            co_await interval.tick();
            ++ticks;
        }
    };
    auto first = start(ioc.get_executor(), ticking(5));
    run_until_idle(ioc);
    clock.inner.advance(ioc, 100ms);
    ASSERT_TRUE(first->done);
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(clock.timers, 1);
    EXPECT_EQ(clock.waits, 5);

    auto second = start(asio::make_strand(ioc), ticking(1));
    run_until_idle(ioc);
    clock.inner.advance(ioc, 20ms);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(clock.timers, 2);
}

// On the steady clock, a tick's wait that loses a select to another branch is cancelled
// on the interval's timer, and the next wait on that timer still ends at its tick.
TEST(Interval, ALostTickWaitLeavesTheTimerForTheNextTick) {
    asio::io_context ioc;
    Interval interval(steady_runtime_clock(), 5ms, MissedTick::skip, steady_runtime_clock().now() + 5ms);
    auto [tx, rx] = Mpsc<int>::unbounded();
    std::vector<std::size_t> winners;
    auto body = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            // The value comes while both waits are armed: the tick's wait is cancelled.
            asio::post(ioc, [&tx, i] { (void)tx.try_send(i); });
            auto r = co_await select(biased, on_recv(rx), on_tick(interval));
            winners.push_back(r.index());
            co_await interval.tick();
            winners.push_back(2);
        }
    };
    auto loop = start(ioc.get_executor(), body());
    ioc.run();
    ASSERT_TRUE(loop->done);
    EXPECT_FALSE(loop->error);
    EXPECT_EQ(winners, (std::vector<std::size_t>{0, 2, 0, 2, 0, 2}));
}


// On the steady clock, two waits on one interval at once are independent, whichever
// started first: when one ends early (a select's losing branch, the armed wait of a
// selector that ends), a plain tick() beside it still ends at its tick.
TEST(Interval, TwoWaitsAtOnceOnTheSteadyClockEndApart) {
    enum class Other { lost_select, ended_selector };
    for (const Other other : {Other::lost_select, Other::ended_selector}) {
        for (const bool plain_first : {true, false}) {
            SCOPED_TRACE(std::string(other == Other::lost_select ? "select" : "selector") +
                         (plain_first ? ", plain tick first" : ", plain tick second"));
            asio::io_context ioc{1};
            RuntimeClock& clock = steady_runtime_clock();
            const Instant due = clock.now() + 30ms;
            Interval interval(clock, 1h, MissedTick::skip, due);
            auto [tx, rx] = Mpsc<int>::unbounded();
            auto plain_body = [&]() -> asio::awaitable<Instant> { co_return co_await interval.tick(); };
            auto other_body = [&]() -> asio::awaitable<std::size_t> {
                if (other == Other::lost_select) {
                    auto r = co_await select(biased, on_recv(rx), on_tick(interval));
                    co_return r.index();
                }
                Selector next(biased, on_recv(rx), on_tick(interval));
                auto r = co_await next();
                co_return r.index();  // the selector's end ends its tick's wait
            };
            std::shared_ptr<test::Outcome<Instant>> plain;
            // One strand for both, as for a task's own waits (a selector needs one).
            auto strand = asio::make_strand(ioc);
            if (plain_first) plain = start(strand, plain_body());
            auto others = start(strand, other_body());
            if (!plain_first) plain = start(strand, plain_body());
            asio::post(ioc, [&tx] { (void)tx.try_send(1); });  // once both wait
            ioc.run();
            ASSERT_TRUE(others->done);
            EXPECT_FALSE(others->error);
            EXPECT_EQ(others->value, std::optional<std::size_t>(0));
            ASSERT_TRUE(plain->done);
            EXPECT_FALSE(plain->error);
            EXPECT_EQ(plain->value, std::optional<Instant>(due));
        }
    }
}

}  // namespace
}  // namespace qx::rt
