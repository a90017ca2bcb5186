// Several io threads, plain producer threads, selects, cancellation and aborts at once:
// run under ThreadSanitizer (the tsan preset) to catch races in the kit.

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/selector.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/task_set.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

// The receiver and token are taken by value, so the coroutine owns them for as long as it runs. It
// ends on cancellation or when the queue has closed.
asio::awaitable<void> consumer(MpscReceiver<int> rx, CancellationToken cancel, std::atomic<long>* received) {
    for (;;) {
        auto r = co_await select(fair, on_recv(rx), on_cancel(cancel));
        if (r.index() == 1) co_return;
        auto& value = std::get<0>(r);
        if (!value) co_return;
        received->fetch_add(1);
    }
}

// A consumer in a selector beside a fast tick on the steady clock; one of the two is
// handled at its wake-up.
asio::awaitable<void> selecting_consumer(MpscReceiver<int> rx, CancellationToken cancel, std::atomic<long>* received,
                                         bool queue_at_wake) {
    Interval tick(steady_runtime_clock(), std::chrono::milliseconds(1), MissedTick::skip);
    // Declared after the interval it selects on, so it is destroyed first.
    Selector next(fair, on_recv(rx), on_cancel(cancel), on_tick(tick));
    long ticks = 0;  // the task's own state, touched by the handling and the loop
    if (queue_at_wake) {
        next.handle_at_wake<0>([&](std::optional<int>& value) {
            // Returning false passes the empty optional on to the loop below, which then ends the
            // task.
            if (!value) return false;
            received->fetch_add(1);
            ++ticks;
            return true;
        });
    } else {
        // Ticks 1 to 4 are handled here; the fifth gives 5 % 5 == 0 and goes to the loop, which
        // raises the count to 6. The next to reach the loop is 10, so both paths stay in use.
        next.handle_at_wake<2>([&](Instant) { return ++ticks % 5 != 0; });
    }
    for (;;) {
        auto r = co_await next();
        if (r.index() == 1) co_return;
        if (r.index() == 2) {
            ++ticks;
            continue;
        }
        if (!std::get<0>(r)) co_return;
        received->fetch_add(1);
    }
}

asio::awaitable<void> stubborn(RuntimeClock& clock) { co_await sleep(clock, std::chrono::hours(1)); }

TEST(Stress, ManyThreadsSelectCancelAndAbort) {
    asio::io_context ioc;
    // Without the guard, run() could return on the io threads before any task has been spawned.
    auto work = asio::make_work_guard(ioc);
    std::vector<std::thread> io_threads;
    for (int i = 0; i < 4; ++i) io_threads.emplace_back([&] { ioc.run(); });

    CancellationToken root;
    std::atomic<long> received{0};
    std::vector<MpscSender<int>> senders;
    TaskSet tasks(ioc.get_executor());
    for (int i = 0; i < 8; ++i) {
        auto [tx, rx] = Mpsc<int>::bounded(4);
        senders.push_back(std::move(tx));
        tasks.spawn(consumer(std::move(rx), root.child(), &received));
    }
    // Selectors: on the tasks' strands, and on strands of their own outside the set.
    std::atomic<int> unstranded_running{0};
    for (int i = 0; i < 8; ++i) {
        auto [tx, rx] = Mpsc<int>::bounded(4);
        senders.push_back(std::move(tx));
        // Even i handles the queue at wake-up and odd i the tick; with the split at i < 4, each of
        // the four combinations gets two tasks.
        const bool queue_at_wake = i % 2 == 0;
        CancellationToken cancel = root.child();
        if (i < 4) {
            tasks.spawn(selecting_consumer(std::move(rx), std::move(cancel), &received, queue_at_wake));
        } else {
            // Counted before the spawn, because the task may end on an io thread, and count itself
            // down, before co_spawn returns here.
            unstranded_running.fetch_add(1);
            asio::co_spawn(asio::make_strand(ioc), selecting_consumer(std::move(rx), std::move(cancel), &received, queue_at_wake),
                           [&unstranded_running](std::exception_ptr) { unstranded_running.fetch_sub(1); });
        }
    }
    for (int i = 0; i < 4; ++i) tasks.spawn(stubborn(steady_runtime_clock()));

    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int n = 0; n < 2000; ++n) {
                // There are 16 queues, and 2000 consecutive n visit each of them 125 times per
                // producer. Producers start two queues apart and share them all, so the senders
                // are used from several threads at once.
                auto& tx = senders[(p * 2 + n) % senders.size()];
                while (true) {
                    auto r = tx.try_send(n);
                    if (r || r.error().is_closed()) break;
                    std::this_thread::yield();
                }
            }
        });
    }
    // Producers retry while a queue is full, so they are joined before the cancellation, while the
    // consumers still make room.
    for (auto& t : producers) t.join();
    root.cancel();
    tasks.abort_all();
    // Blocking here works because the io threads run the drain. It must finish before the guard is
    // dropped and those threads are joined.
    asio::co_spawn(ioc, tasks.drain(), asio::use_future).get();
    while (unstranded_running.load() > 0) std::this_thread::yield();
    work.reset();
    for (auto& t : io_threads) t.join();
    EXPECT_TRUE(tasks.empty());
    // How many values are still queued at the cancellation varies from run to run, so only a lower
    // bound can be checked.
    EXPECT_GT(received.load(), 0);
}

}  // namespace
}  // namespace qx::rt
