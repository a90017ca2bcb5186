// Several io threads, plain producer threads, selects, cancellation and aborts at once:
// run under ThreadSanitizer (the tsan preset) to catch races in the kit.

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/task_set.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

asio::awaitable<void> consumer(MpscReceiver<int> rx, CancellationToken cancel, std::atomic<long>* received) {
    for (;;) {
        auto r = co_await select(fair, on_recv(rx), on_cancel(cancel));
        if (r.index() == 1) co_return;
        auto& value = std::get<0>(r);
        if (!value) co_return;
        received->fetch_add(1);
    }
}

asio::awaitable<void> stubborn(RuntimeClock& clock) { co_await sleep(clock, std::chrono::hours(1)); }

TEST(Stress, ManyThreadsSelectCancelAndAbort) {
    asio::io_context ioc;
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
    for (int i = 0; i < 4; ++i) tasks.spawn(stubborn(steady_runtime_clock()));

    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int n = 0; n < 2000; ++n) {
                auto& tx = senders[(p * 2 + n) % senders.size()];
                while (true) {
                    auto r = tx.try_send(n);
                    if (r || r.error().is_closed()) break;
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    root.cancel();
    tasks.abort_all();
    asio::co_spawn(ioc, tasks.drain(), asio::use_future).get();
    work.reset();
    for (auto& t : io_threads) t.join();
    EXPECT_TRUE(tasks.empty());
    EXPECT_GT(received.load(), 0);
}

}  // namespace
}  // namespace qx::rt
