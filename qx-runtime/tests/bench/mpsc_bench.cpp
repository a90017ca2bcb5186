// Mpsc throughput against a plain mutex + condition_variable queue, measured in the
// same run: one producer thread, one consumer (a plain thread, or a coroutine on an
// io_context), and the uncontended per-item cost on a single thread.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qx/rt/mpsc.hpp"

namespace {

namespace asio = boost::asio;
// Sent in each iteration of the threaded benchmarks, and multiplied into their item counts.
constexpr int items = 100'000;

// The reference: an unbounded deque behind a mutex and a condition variable.
class PlainQueue {
public:
    void push(int v) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(v);
        }
        // Notified after the unlock, so the woken consumer does not run straight into a held
        // mutex.
        cv_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex: a consumer that has checked the predicate but not yet gone to
            // sleep would otherwise miss the close.
            closed_ = true;
        }
        cv_.notify_all();
    }
    std::optional<int> pop() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        // Empty here means closed. Items pushed before the close are still handed out first.
        if (queue_.empty()) return std::nullopt;
        int v = queue_.front();
        queue_.pop_front();
        return v;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<int> queue_;
    bool closed_ = false;
};

// Starting and joining the thread is timed as well, as it is in Mpsc_Threads, so the two compare
// like with like.
void PlainQueue_Threads(benchmark::State& state) {
    for (auto _ : state) {
        PlainQueue q;
        std::thread producer([&] {
            for (int i = 0; i < items; ++i) q.push(i);
            q.close();
        });
        long sum = 0;
        while (auto v = q.pop()) sum += *v;
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * items);
}

void Mpsc_Threads(benchmark::State& state) {
    for (auto _ : state) {
        auto [tx, rx] = qx::rt::Mpsc<int>::unbounded();
        // The closure owns the sender. Nothing closes the channel by name: the consumer's loop
        // ends when the sender is destroyed along with the finished thread's closure.
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < items; ++i) (void)tx.try_send(i);
        });
        long sum = 0;
        while (auto v = rx.blocking_recv()) sum += *v;
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * items);
}

// The receiver is taken by value and lives in the coroutine's frame; sum must outlive the
// coroutine, which the caller ensures by running the context to its end.
asio::awaitable<void> consume(qx::rt::MpscReceiver<int> rx, long* sum) {
    for (;;) {
        std::optional<int> v = co_await rx.recv();
        if (!v) co_return;
        *sum += *v;
    }
}

void Mpsc_CoroutineConsumer(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context ioc;
        auto [tx, rx] = qx::rt::Mpsc<int>::unbounded();
        long sum = 0;
        // Only queues the coroutine; it runs on this thread inside ioc.run() below.
        asio::co_spawn(ioc, consume(std::move(rx), &sum), asio::detached);
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < items; ++i) (void)tx.try_send(i);
        });
        // Returns once the consumer has ended, so sum is final by then.
        ioc.run();
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * items);
}

// One push and one pop per iteration: the queue never holds more than one item, and the pop never
// waits.
void PlainQueue_SameThread(benchmark::State& state) {
    PlainQueue q;
    for (auto _ : state) {
        q.push(1);
        benchmark::DoNotOptimize(q.pop());
    }
    state.SetItemsProcessed(state.iterations());
}

void Mpsc_SameThread(benchmark::State& state) {
    auto [tx, rx] = qx::rt::Mpsc<int>::unbounded();
    for (auto _ : state) {
        (void)tx.try_send(1);
        benchmark::DoNotOptimize(rx.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Real time, because the work spans two threads and the default CPU time would count only the main
// one.
BENCHMARK(PlainQueue_Threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Mpsc_Threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Mpsc_CoroutineConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainQueue_SameThread);
BENCHMARK(Mpsc_SameThread);
