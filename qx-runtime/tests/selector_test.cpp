#include "qx/rt/selector.hpp"

#include <array>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "allocation_count.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::start;

// Always-ready branches are taken as `select` takes them: fair rotates, biased keeps order.
TEST(Selector, PollsInTheOrderOfItsMode) {
    asio::io_context ioc;
    CancellationToken cancelled;
    cancelled.cancel();
    auto [tx, rx] = Mpsc<int>::unbounded();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(i));
    struct Case {
        SelectMode mode;
        std::array<int, 2> wins;
    };
    for (const Case c : {Case{fair, {100, 100}}, Case{biased, {200, 0}}}) {
        auto wins = run(ioc, [&]() -> asio::awaitable<std::array<int, 2>> {
            Selector next(c.mode, on_recv(rx), on_cancel(cancelled));
            std::array<int, 2> w{};
            for (int i = 0; i < 200; ++i) {
                auto r = co_await next();
                ++w[r.index()];
            }
            co_return w;
        }());
        EXPECT_EQ(wins, c.wins);
    }
}

// A wake-up by the queue leaves the tick's timer armed: values and ticks arrive in the
// order they happen, the one timer stays the only one, and ending the loop releases
// every wait, so the io_context runs out of work.
TEST(Selector, KeepsItsWaitsArmedAcrossCallsAndEndsThemWhenDestroyed) {
    asio::io_context ioc;
    VirtualClock clock;
    CancellationToken token;
    auto [tx, rx] = Mpsc<int>::unbounded();
    std::vector<std::string> seen;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(clock, 20ms, MissedTick::skip, clock.now() + 20ms);
        Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
        for (;;) {
            auto r = co_await next();
            if (r.index() == 0) co_return;
            if (r.index() == 1) {
                const auto& v = std::get<1>(r);
                if (!v) co_return;
                seen.push_back("value " + std::to_string(*v));
            } else {
                seen.push_back("tick");
            }
        }
    };
    auto done = start(ioc.get_executor(), loop());
    run_until_idle(ioc);
    EXPECT_EQ(clock.pending_timers(), 1u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tx.try_send(i));
        run_until_idle(ioc);
        EXPECT_EQ(clock.pending_timers(), 1u) << i;
    }
    clock.advance(ioc, 20ms);
    ASSERT_TRUE(tx.try_send(3));
    run_until_idle(ioc);
    clock.advance(ioc, 20ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"value 0", "value 1", "value 2", "tick", "value 3", "tick"}));
    EXPECT_EQ(clock.pending_timers(), 1u);

    tx.reset();  // closed and empty: the loop ends
    ioc.restart();
    ioc.run();   // returns only once no wait is left armed
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(clock.pending_timers(), 0u);
}

// Two runtime threads, no strand from the caller, a sender on a plain thread and a fast
// tick on the steady clock: every value arrives once and in order, and the cancellation
// ends the loop.
TEST(Selector, DeliversEveryValueOnceAcrossThreads) {
    asio::io_context ioc{2};
    auto [tx, rx] = Mpsc<int>::bounded(16);
    CancellationToken token;
    constexpr int kValues = 5000;
    std::vector<int> got;
    int ticks = 0;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(steady_runtime_clock(), 1ms, MissedTick::skip);
        Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
        for (;;) {
            auto r = co_await next();
            if (r.index() == 0) co_return;
            if (r.index() == 2) {
                ++ticks;
                continue;
            }
            const auto& v = std::get<1>(r);
            if (!v) co_return;
            got.push_back(*v);
            if (got.size() == kValues) token.cancel();
        }
    };
    auto done = start(ioc.get_executor(), loop());
    std::thread sender([&tx] {
        for (int i = 0; i < kValues;) {
            if (tx.try_send(i)) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::thread second([&ioc] { ioc.run(); });
    ioc.run();
    second.join();
    sender.join();
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

// A loop woken by its tick again and again, on the steady clock: once the first wake-ups
// are behind it, parking the call, starting the tick's wait and ending it allocate
// nothing (the call parks in a place kept for the selector's life, the tick waits on one
// timer kept by the interval, and the rest comes from Asio's recycled memory).
TEST(Selector, AWakeUpByTheTickAllocatesNothing) {
    asio::io_context ioc{1};
    CancellationToken token;
    auto [tx, rx] = Mpsc<int>::bounded(4);
    std::size_t allocations = 0;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(steady_runtime_clock(), 1ms, MissedTick::skip);
        Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
        int ticks = 0;
        std::optional<test::AllocationCount> count;
        for (;;) {
            auto r = co_await next();
            if (r.index() != 2) co_return;
            if (++ticks == 20) count.emplace();  // the recycled memory is there by now
            if (ticks == 120) {
                allocations = count->value();
                co_return;
            }
        }
    };
    auto done = start(ioc.get_executor(), loop());
    ioc.run();
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(allocations, 0u);
}

// A branch handled at its wake-up: ticks are taken where their wait ends while the call
// stays parked; the handling can hand a value to the call after all, its exception is
// thrown from the call, and the other branches still end the call as usual.
TEST(Selector, HandlesABranchAtItsWakeUpWithoutResumingTheCall) {
    asio::io_context ioc;
    VirtualClock clock;
    CancellationToken token;
    auto [tx, rx] = Mpsc<int>::unbounded();
    std::vector<std::string> seen;
    int handled = 0;
    int resumes = 0;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(clock, 20ms, MissedTick::skip, clock.now() + 20ms);
        Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
        next.handle_at_wake<2>([&](Instant) {
            ++handled;
            if (handled == 4) throw std::runtime_error("tick failed");
            return handled != 3;  // the third goes to the call
        });
        for (;;) {
            std::variant<CancelBranch::Cancelled, std::optional<int>, Instant> r;
            try {
                r = co_await next();
            } catch (const std::runtime_error& e) {
                seen.push_back(e.what());
                continue;
            }
            ++resumes;
            if (r.index() == 0) co_return;
            if (r.index() == 1) {
                seen.push_back("value " + std::to_string(*std::get<1>(r)));
            } else {
                seen.push_back("tick " + std::to_string(handled));
            }
        }
    };
    auto done = start(ioc.get_executor(), loop());
    run_until_idle(ioc);
    clock.advance(ioc, 40ms);  // two ticks, handled where they fire
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(resumes, 0);
    ASSERT_TRUE(tx.try_send(7));
    run_until_idle(ioc);
    clock.advance(ioc, 40ms);  // the third goes to the call, the fourth throws there
    clock.advance(ioc, 20ms);  // the fifth is handled again
    token.cancel();
    run_until_idle(ioc);
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(handled, 5);
    EXPECT_EQ(seen, (std::vector<std::string>{"value 7", "tick 3", "tick failed"}));
    EXPECT_EQ(resumes, 3);  // the value, the third tick and the cancellation
    EXPECT_EQ(clock.pending_timers(), 0u);
}

// A queue's branch handled at its wake-up: the sender wakes it from outside the task, so
// the values are handled in a handler posted to the task's executor, one after another,
// while the call stays parked; the one the handling declines goes to the call.
TEST(Selector, HandlesAQueueAtItsWakeUpOnTheTasksExecutor) {
    asio::io_context ioc;
    CancellationToken token;
    auto [tx, rx] = Mpsc<int>::unbounded();
    std::vector<int> handled;
    std::vector<int> returned;
    auto loop = [&]() -> asio::awaitable<void> {
        Selector next(fair, on_recv(rx), on_cancel(token));
        next.handle_at_wake<0>([&](std::optional<int>& v) {
            if (!v || *v == 3) return false;
            handled.push_back(*v);
            return true;
        });
        for (;;) {
            auto r = co_await next();
            if (r.index() == 1) co_return;
            const auto& v = std::get<0>(r);
            if (!v) co_return;
            returned.push_back(*v);
        }
    };
    auto done = start(ioc.get_executor(), loop());
    run_until_idle(ioc);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));  // queued behind the first: handled next, still parked
    EXPECT_TRUE(handled.empty());  // nothing runs on the sender's stack
    run_until_idle(ioc);
    EXPECT_EQ(handled, (std::vector<int>{1, 2}));
    EXPECT_TRUE(returned.empty());
    ASSERT_TRUE(tx.try_send(3));
    ASSERT_TRUE(tx.try_send(4));  // the call, running again, polls it itself
    run_until_idle(ioc);
    EXPECT_EQ(returned, (std::vector<int>{3, 4}));
    ASSERT_TRUE(tx.try_send(5));  // parked again: handled where it arrives
    run_until_idle(ioc);
    EXPECT_EQ(handled, (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(returned, (std::vector<int>{3, 4}));
    token.cancel();
    run_until_idle(ioc);
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
}

}  // namespace
}  // namespace qx::rt
