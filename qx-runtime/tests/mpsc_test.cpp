/*
 * Checks a queue with many senders and one receiver: order, the bound, closing from either end,
 * and handing back values that could not be sent. Most tests run on one thread, where start()
 * launches a send or receive and run_until_idle() takes it to its wait, so the test can act while
 * it is parked. The last two use real threads, and there the receiving loop ends only once the
 * last sender is gone.
 */
#include "qx/rt/mpsc.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using test::run;
using test::start;

// Close semantics: what the receiver and the senders see after each way of closing.
struct CloseCase {
    const char* name;
    bool drop_all_senders;
    bool receiver_close;
    std::vector<int> expect_received;  // what recv returns before nullopt (drain after close)
    // Read only when a sender is kept, so rows that drop all senders leave it false.
    bool expect_send_closed;           // try_send from a kept sender fails as closed
};

class MpscClose : public ::testing::TestWithParam<CloseCase> {};

// Queues 1 and 2, closes as the row says, tries to send 3 through the kept sender if there is one,
// then drains and compares.
TEST_P(MpscClose, DrainsWhatIsQueuedThenReportsClosed) {
    const CloseCase& c = GetParam();
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(8);
    auto tx2 = tx;  // a clone: the queue stays open while either lives
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    std::optional<MpscSender<int>> kept;
    if (c.drop_all_senders) {
        tx.reset();
        tx2.reset();
    } else {
        kept.emplace(std::move(tx2));
        tx.reset();
    }
    if (c.receiver_close) rx.close();

    if (kept) {
        auto r = kept->try_send(3);
        EXPECT_EQ(!r && r.error().is_closed(), c.expect_send_closed);
        if (!r) {
            EXPECT_EQ(r.error().value, 3);  // the value comes back
        }
    }
    std::vector<int> got;
    // recv() may be used only on a closed queue: on an open, empty one it would wait forever and
    // run() would throw because the coroutine did not finish. The open case therefore drains with
    // try_recv(), which answers empty instead of closed.
    if (c.drop_all_senders || c.receiver_close) {
        while (auto v = run(ioc, rx.recv())) got.push_back(*v);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
    } else {
        while (auto v = rx.try_recv()) got.push_back(*v);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
    }
    EXPECT_EQ(got, c.expect_received);
}

// With one clone left, 3 is accepted and the drain gives {1, 2, 3}; after rx.close() it is
// refused, leaving {1, 2}.
INSTANTIATE_TEST_SUITE_P(
    Cases, MpscClose,
    ::testing::Values(CloseCase{"last_sender_gone", true, false, {1, 2}, false},
                      CloseCase{"one_clone_left_stays_open", false, false, {1, 2, 3}, false},
                      CloseCase{"receiver_closed", false, true, {1, 2}, true},
                      CloseCase{"receiver_closed_and_senders_gone", true, true, {1, 2}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mpsc, DroppingTheReceiverClosesForSendersAndHandsValuesBack) {
    auto [tx, rx] = Mpsc<std::string>::unbounded();
    ASSERT_TRUE(tx.try_send("queued"));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.try_send("late");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_closed());
    EXPECT_EQ(r.error().value, "late");
    asio::io_context ioc;
    auto sent = run(ioc, tx.send("async"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().value, "async");
}

TEST(Mpsc, FullIsNotClosed) {
    auto [tx, rx] = Mpsc<int>::bounded(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, 3);
    // Both slots are still taken, so the next error shows that closed takes precedence over full.
    rx.close();
    auto closed = tx.try_send(3);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is_closed());
}

TEST(Mpsc, SendWaitsForRoomAndKeepsOrder) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    ASSERT_TRUE(tx.try_send(1));
    auto sending = start(ioc.get_executor(), tx.send(2));
    run_until_idle(ioc);
    EXPECT_FALSE(sending->done);  // full: it waits
    // Taking 1 frees the only slot; the parked send gets to use it in the next run_until_idle().
    EXPECT_EQ(*rx.try_recv(), 1);
    run_until_idle(ioc);
    ASSERT_TRUE(sending->done);
    EXPECT_TRUE(*sending->value);
    EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(Mpsc, WaitingSendEndsWhenTheReceiverGoes) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    ASSERT_TRUE(tx.try_send(1));
    auto sending = start(ioc.get_executor(), tx.send(2));
    run_until_idle(ioc);
    { auto gone = std::move(rx); }
    run_until_idle(ioc);
    ASSERT_TRUE(sending->done);
    ASSERT_FALSE(*sending->value);
    EXPECT_EQ(sending->value->error().value, 2);
}

TEST(Mpsc, WaitingRecvEndsWhenTheLastSenderGoes) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::unbounded();
    auto receiving = start(ioc.get_executor(), rx.recv());
    run_until_idle(ioc);
    EXPECT_FALSE(receiving->done);
    tx.reset();
    run_until_idle(ioc);
    ASSERT_TRUE(receiving->done);
    // The outer optional is the outcome's and is set because the coroutine returned; the inner one
    // is recv()'s own answer, nullopt for closed.
    EXPECT_EQ(*receiving->value, std::nullopt);
}

// A receive that loses a select is cancelled; the queue must work normally afterwards
// and the value sent later must not be lost.
TEST(Mpsc, CancelledReceiveThenNormalUse) {
    asio::io_context ioc;
    VirtualClock clock;
    auto [tx, rx] = Mpsc<int>::bounded(4);
    // Nothing is queued, so both branches wait and advancing the clock by one second lets the
    // sleep win, although biased puts the receive first.
    auto lost = start(ioc.get_executor(), select(biased, on_recv(rx), on_sleep(clock, std::chrono::seconds(1))));
    run_until_idle(ioc);
    clock.advance(ioc, std::chrono::seconds(1));
    ASSERT_TRUE(lost->done);
    EXPECT_EQ(lost->value->index(), 1u);  // the timer won

    ASSERT_TRUE(tx.try_send(7));
    auto next = start(ioc.get_executor(), rx.recv());
    run_until_idle(ioc);
    ASSERT_TRUE(next->done);
    EXPECT_EQ(**next->value, 7);

    // A receive still waiting after a cancelled one is woken by the next send.
    auto waiting = start(ioc.get_executor(), rx.recv());
    run_until_idle(ioc);
    EXPECT_FALSE(waiting->done);
    ASSERT_TRUE(tx.try_send(8));
    run_until_idle(ioc);
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(**waiting->value, 8);
}

TEST(Mpsc, BlockingRecvOnAPlainThread) {
    auto [tx, rx] = Mpsc<int>::bounded(4);
    std::vector<int> got;
    std::thread consumer([&, rx = std::move(rx)]() mutable {
        while (auto v = rx.blocking_recv()) got.push_back(*v);
    });
    // The queue holds 4, so a send fails whenever the consumer lags; retrying the same i before
    // moving on keeps the order.
    for (int i = 0; i < 100; ++i) {
        while (!tx.try_send(i)) std::this_thread::yield();
    }
    // Lets the consumer's loop end with nullopt after the drain; without it join() would never
    // return.
    tx.reset();
    consumer.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// Senders on several plain threads, a coroutine receiver: every value arrives once.
TEST(Mpsc, SendersOnOtherThreads) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(16);
    // The receiver is a parameter, not a capture, so it lives in the coroutine's frame; the lambda
    // itself is gone after this statement.
    auto total = start(ioc.get_executor(), [](MpscReceiver<int> rx) -> asio::awaitable<long> {
        long sum = 0;
        while (auto v = co_await rx.recv()) sum += *v;
        co_return sum;
    }(std::move(rx)));
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        // Each thread owns a clone, which is destroyed with the thread's function and so counts
        // towards closing the queue.
        producers.emplace_back([tx = tx]() mutable {
            // A private io_context lets run() block this thread until its send has found room
            // among the 16 slots.
            asio::io_context own;
            for (int i = 1; i <= 1000; ++i) {
                auto r = run(own, tx.send(i));
                ASSERT_TRUE(r);
            }
        });
    }
    // The clones keep the queue open from here; if this sender stayed, the receiver would wait on
    // and ioc.run() would not return.
    tx.reset();
    std::thread runner([&] { ioc.run(); });
    for (auto& t : producers) t.join();
    runner.join();
    ASSERT_TRUE(total->done);
    // Each producer sends 1 to 1000, which adds up to 500500, so three give 1501500; a single lost
    // or repeated value would change the sum.
    EXPECT_EQ(*total->value, 3 * 1000L * 1001 / 2);
}

}  // namespace
}  // namespace qx::rt
