#include "qx/rt/select.hpp"
#include "qx/rt/selector.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/rt/watch.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::start;

// Two branches that are always ready: fair rotates the winner, biased always takes the first.
TEST(Select, FairRotatesBiasedKeepsOrder) {
    asio::io_context ioc;
    CancellationToken cancelled;
    cancelled.cancel();
    auto [tx, rx] = Mpsc<int>::unbounded();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(i));

    auto count_wins = [&](SelectMode mode) {
        return run(ioc, [&]() -> asio::awaitable<std::array<int, 2>> {
            std::array<int, 2> wins{};
            for (int i = 0; i < 200; ++i) {
                auto r = co_await select(mode, on_recv(rx), on_cancel(cancelled));
                ++wins[r.index()];
            }
            co_return wins;
        }());
    };
    const auto fair_wins = count_wins(fair);
    EXPECT_EQ(fair_wins[0], 100);
    EXPECT_EQ(fair_wins[1], 100);
    const auto biased_wins = count_wins(biased);
    EXPECT_EQ(biased_wins[0], 200);
    EXPECT_EQ(biased_wins[1], 0);
}

// A branch that is ready is taken without waiting, even though another branch would
// also become ready later; a branch that loses takes nothing.
TEST(Select, LosingBranchesTakeNothing) {
    asio::io_context ioc;
    VirtualClock clock;
    auto [tx_a, rx_a] = Mpsc<int>::unbounded();
    auto [tx_b, rx_b] = Mpsc<int>::unbounded();
    auto r = start(ioc.get_executor(), select(fair, on_recv(rx_a), on_recv(rx_b), on_sleep(clock, 5s)));
    run_until_idle(ioc);
    EXPECT_FALSE(r->done);
    ASSERT_TRUE(tx_b.try_send(2));
    run_until_idle(ioc);
    ASSERT_TRUE(r->done);
    ASSERT_EQ(r->value->index(), 1u);
    EXPECT_EQ(std::get<1>(*r->value), std::optional<int>(2));
    // Nothing was taken from the others, and no timer is left behind.
    ASSERT_TRUE(tx_a.try_send(1));
    EXPECT_EQ(*rx_a.try_recv(), 1);
    EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(Select, ClosedQueueIsAReadyBranch) {
    asio::io_context ioc;
    CancellationToken never;
    auto [tx, rx] = Mpsc<int>::unbounded();
    tx.reset();
    auto r = run(ioc, select(biased, on_cancel(never), on_recv(rx)));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), std::nullopt);
}

// A sender's wait for the receiver's end: items taken by the receiver do not end it, the
// receiver going away does; a receiver's close does too.
TEST(Select, ClosedBranchWaitsForTheReceiversEndOnly) {
    asio::io_context ioc;
    CancellationToken never;
    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "dropped" : "closed");
        auto [tx, rx] = Mpsc<int>::bounded(1);
        auto r = start(ioc.get_executor(), select(biased, on_cancel(never), on_closed(tx)));
        run_until_idle(ioc);
        ASSERT_TRUE(tx.try_send(1));
        EXPECT_EQ(*rx.try_recv(), 1);  // room again: not an end
        run_until_idle(ioc);
        EXPECT_FALSE(r->done);
        if (drop) {
            rx = MpscReceiver<int>{};
        } else {
            rx.close();
        }
        run_until_idle(ioc);
        ASSERT_TRUE(r->done);
        EXPECT_EQ(r->value->index(), 1u);
    }
}

TEST(Select, WatchBranch) {
    asio::io_context ioc;
    auto [tx, rx] = Watch<int>::channel(0);
    CancellationToken never;
    auto r = start(ioc.get_executor(), select(fair, on_changed(rx), on_cancel(never)));
    run_until_idle(ioc);
    EXPECT_FALSE(r->done);
    tx.send(5);
    run_until_idle(ioc);
    ASSERT_TRUE(r->done);
    EXPECT_EQ(r->value->index(), 0u);
    EXPECT_EQ(rx.borrow(), 5);
}

// A select that is itself cancelled (the losing side of Asio's ||) ends at once and
// leaves its branches usable: the value sent afterwards is received normally.
// The same of a Selector's call, whose waits stay armed across calls.
TEST(Select, CancelledSelectEndsAndLeavesBranchesUsable) {
    using namespace asio::experimental::awaitable_operators;
    for (const bool selector : {false, true}) {
        asio::io_context ioc;
        VirtualClock clock;
        auto [tx, rx] = Mpsc<int>::unbounded();
        CancellationToken never;
        auto outer_body = [&]() -> asio::awaitable<std::size_t> {
            if (selector) {
                Selector next(fair, on_recv(rx), on_cancel(never));
                auto r = co_await (next() || sleep(clock, 1s));
                co_return r.index();
            }
            auto r = co_await (select(fair, on_recv(rx), on_cancel(never)) || sleep(clock, 1s));
            co_return r.index();
        };
        auto outer = start(asio::make_strand(ioc), outer_body());  // a selector needs a strand
        run_until_idle(ioc);
        EXPECT_FALSE(outer->done);
        clock.advance(ioc, 1s);
        ASSERT_TRUE(outer->done);
        EXPECT_EQ(*outer->value, 2u) << selector;  // the sleep won (|| flattens the select's variant)
        ASSERT_TRUE(tx.try_send(3));
        EXPECT_EQ(run(ioc, rx.recv()), std::optional<int>(3)) << selector;
    }
}

// A switched-off branch never wins, even over a closed queue that is always ready; it
// keeps its place in the result, and switched on it behaves as itself.
TEST(Select, SwitchedOffBranchNeverWins) {
    asio::io_context ioc;
    VirtualClock clock;
    auto [tx, rx] = Mpsc<int>::unbounded();
    tx.reset();
    for (const bool on : {false, true}) {
        auto r = start(ioc.get_executor(), select(biased, only_if(on, on_recv(rx)), on_sleep(clock, 1s)));
        run_until_idle(ioc);
        EXPECT_EQ(r->done, on);
        clock.advance(ioc, 1s);
        ASSERT_TRUE(r->done);
        EXPECT_EQ(r->value->index(), on ? 0u : 1u);
        EXPECT_EQ(clock.pending_timers(), 0u);
    }
}

}  // namespace
}  // namespace qx::rt
