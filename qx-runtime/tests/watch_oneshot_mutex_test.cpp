/*
 * Checks three ways for coroutines to hand things over: a watched value, a single-use channel and
 * an async lock. Waiting coroutines are started and run until idle first, so that they are parked
 * before the send or unlock that should wake them. Dropping one end is checked as well: the other
 * end then reports it instead of waiting for ever.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "qx/rt/async_mutex.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/rt/watch.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using test::run;
using test::start;

TEST(Watch, SendIfChangedAnnouncesOnlyRealChanges) {
    auto [tx, rx] = Watch<int>::channel(1);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(tx.send_if_changed(1));
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(tx.send_if_changed(2));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), 2);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 99; }));
    tx.send(2);  // plain send announces even the same value
    EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, ChangedSeesTheLatestAndEndsWhenTheSenderGoes) {
    asio::io_context ioc;
    auto [tx, rx] = Watch<int>::channel(0);
    auto rx2 = tx.subscribe();
    auto waiting = start(ioc.get_executor(), rx.changed());
    run_until_idle(ioc);
    EXPECT_FALSE(waiting->done);
    tx.send(1);
    // Both sends happen before the waiter runs again, so it wakes once and finds only the latest
    // value, 2.
    tx.send(2);
    run_until_idle(ioc);
    ASSERT_TRUE(waiting->done);
    EXPECT_TRUE(*waiting->value);
    EXPECT_EQ(rx.borrow(), 2);
    { auto gone = std::move(tx); }
    // The earlier changed() had already marked 2 as seen, so with the sender gone nothing is left
    // to report.
    EXPECT_FALSE(run(ioc, rx.changed()));
    EXPECT_TRUE(run(ioc, rx2.changed()));  // it had not seen 2 yet
    EXPECT_FALSE(run(ioc, rx2.changed()));
}

TEST(Oneshot, ValueOrSenderDropped) {
    asio::io_context ioc;
    {
        auto [tx, rx] = Oneshot<int>::channel();
        auto waiting = start(ioc.get_executor(), rx.recv());
        run_until_idle(ioc);
        EXPECT_FALSE(waiting->done);
        EXPECT_TRUE(tx.send(5));
        run_until_idle(ioc);
        EXPECT_EQ(*waiting->value, std::optional<int>(5));
    }
    {
        auto [tx, rx] = Oneshot<int>::channel();
        { auto gone = std::move(tx); }
        EXPECT_EQ(run(ioc, rx.recv()), std::nullopt);
    }
    {
        auto [tx, rx] = Oneshot<int>::channel();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        // With the receiver gone the value is handed back as the error, so the caller does not
        // lose it.
        auto r = tx.send(6);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), 6);
    }
}

TEST(AsyncMutex, WaitersTakeTurnsAndACancelledLockTakesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ioc;
    VirtualClock clock;
    AsyncMutex m;
    auto first = m.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(m.try_lock());
    std::vector<int> order;
    // One waiter gives up after 1 s (cancelled lock), one keeps waiting.
    auto quitter_body = [&]() -> asio::awaitable<void> {
        // The operator ends with whichever side finishes first and cancels the other; index 0 is
        // the lock, so -1 enters order only if the quitter got the mutex.
        auto r = co_await (m.lock() || async_sleep_until(clock, clock.now() + std::chrono::seconds(1),
                                                         asio::use_awaitable));
        if (r.index() == 0) order.push_back(-1);
    };
    auto quitter = start(ioc.get_executor(), quitter_body());
    auto waiter_body = [&]() -> asio::awaitable<void> {
        auto held = co_await m.lock();
        order.push_back(2);
    };
    auto waiter = start(ioc.get_executor(), waiter_body());
    run_until_idle(ioc);
    clock.advance(ioc, std::chrono::seconds(1));
    EXPECT_TRUE(quitter->done);
    EXPECT_FALSE(waiter->done);
    // The quitter queued ahead of the waiter but has given up, so this unlock must hand the mutex
    // to the waiter.
    first->unlock();
    run_until_idle(ioc);
    EXPECT_TRUE(waiter->done);
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace qx::rt
