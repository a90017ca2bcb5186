// Whether a slow store commit holds up the session's 20 ms ticks. The runtime threads run
// two tasks that tick every 20 ms, as the two streams do, and hand a final line to the
// writer every tenth tick; the writer's commit takes 60 ms (a disk under contention).
// Reported: how late the ticks ran (mean and worst, ms). Arguments: the runtime threads
// (one, or two as in the application), the io_context's concurrency hint (0: the thread
// count, 1: one thread, which keeps a handler's follow-ups on its thread), and where the
// upsert runs (0: in place on a runtime thread, 1: on the blocking pool, as the store
// writer does).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qx/engine/segment_writer.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace qx;
using namespace std::chrono_literals;

constexpr int kTicks = 250;  // 5 s of ticks per task
constexpr auto kCommit = 60ms;

// The lateness of every tick, from both tasks.
struct Lateness {
    std::mutex mutex;
    std::vector<double> ms;  // guarded by mutex
    void add(rt::Duration late) {
        std::lock_guard lock(mutex);
        ms.push_back(std::chrono::duration<double, std::milli>(late).count());
    }
};

asio::awaitable<void> ticking_stream(rt::MpscSender<Segment> writer, Lateness& lateness, int first_line) {
    rt::RuntimeClock& clock = rt::steady_runtime_clock();
    rt::Interval tick(clock, 20ms, rt::MissedTick::skip);
    for (int n = 0; n < kTicks; ++n) {
        const rt::Instant due = co_await tick.tick();
        lateness.add(clock.now() - due);
        if ((n + first_line) % 10 == 0) {
            Segment line;
            line.id = "line-" + std::to_string(n);
            line.stability = Stability::Final;
            (void)writer.try_send(std::move(line));
        }
    }
}

void BM_TicksBesideASlowCommit(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const bool hint_one = state.range(1) != 0;
    const bool pooled = state.range(2) != 0;
    for (auto _ : state) {
        asio::io_context ioc{hint_one ? 1 : static_cast<int>(threads)};
        Lateness lateness;
        auto [tx, rx] = rt::Mpsc<Segment>::unbounded();
        engine::SegmentUpsert slow = [](std::string_view, const Segment&) -> store::StoreResult<bool> {
            std::this_thread::sleep_for(kCommit);
            return true;
        };
        rt::CancellationToken never;
        auto writer = pooled ? engine::pooled_segment_writer_loop("m1", std::move(rx), std::move(slow), never)
                             : engine::segment_writer_loop("m1", std::move(rx), std::move(slow), never);
        asio::co_spawn(ioc, std::move(writer), asio::detached);
        auto them = ticking_stream(tx, lateness, 0);
        auto me = ticking_stream(tx, lateness, 5);
        asio::co_spawn(ioc, std::move(them), asio::detached);
        asio::co_spawn(ioc, std::move(me), asio::detached);
        tx.reset();  // the writer ends once both streams have

        std::vector<std::thread> runners;
        for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&ioc] { ioc.run(); });
        for (auto& t : runners) t.join();

        double sum = 0;
        double worst = 0;
        for (double ms : lateness.ms) {
            sum += ms;
            worst = std::max(worst, ms);
        }
        state.counters["ticks"] = static_cast<double>(lateness.ms.size());
        state.counters["late_mean_ms"] = lateness.ms.empty() ? 0.0 : sum / static_cast<double>(lateness.ms.size());
        state.counters["late_worst_ms"] = worst;
    }
}

BENCHMARK(BM_TicksBesideASlowCommit)->ArgsProduct({{1}, {0}, {0, 1}})
    ->ArgsProduct({{2}, {0, 1}, {0, 1}})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
