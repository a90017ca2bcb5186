// A whole two-way session at real time on the fake audio backend with the mock provider,
// run by two runtime threads as in the application. Where the ten-times benchmark spreads
// every per-wake-up cost over ten times as much audio, this one shows what a user's
// session of hours costs: the CPU per second of two-way audio of the engine's threads and
// of the backend's stream threads, measured apart from /proc in the same run, their
// wake-ups per second, and the resident memory at the start and at the end of the
// measured stretch. The measurement starts after the first fill (the fake backend keeps
// the last 60 s of what it played). Events are counted, not kept. /0 runs the runtime
// threads over an io_context with Asio's default concurrency hint (the thread count), /1
// over one with the hint of one thread, as the application makes it (see below).
//
// Beside the session, in the same run, the floor probes (floor_probe.hpp) wake in the
// session's pattern and do nothing: runtime threads on the streams' tick grid and the
// health period, a thread on the backend's block grid. They run through the measured
// stretch, at the same time as the session, so that both meet the same load on the
// machine (measured one after the other, the floor moved by half its size from minute
// to minute on a shared machine). Each side is printed with its floor, the difference
// (the session's own work) per second of audio and per 20 ms tick, and the ratio.
//
// Figures are per thread, on-CPU time: on a shared machine the wall time would measure
// the neighbours. Environment:
//   QX_BENCH_RT_WARMUP_S  seconds of audio before the measurement (default 65)
//   QX_BENCH_RT_AUDIO_S   seconds of audio measured (default 60)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_support.hpp"
#include "bench/floor_probe.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/provider_session_run.hpp"
#include "qx/engine/session_health.hpp"
#include "qx/testing/temp_dir.hpp"
#include "qx/thread_name.hpp"
#include "session_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace qx;
using namespace qx::engine::bench;

// The threads the application runs its tasks on.
constexpr unsigned kRuntimeThreads = 2;
constexpr const char* kBenchThread = "qx-bench";
constexpr const char* kBackendThread = "qx-fake-audio";  // the fake backend's stream threads

double seconds_from_env(const char* name, double fallback) {
    if (const char* v = std::getenv(name)) return std::max(1.0, std::atof(v));
    return fallback;
}

// The benchmark's own thread, the backend's threads, the probes, and the engine
// (everything else: the runtime threads, the blocking pool, the provider's tasks).
std::string group_of(const std::string& thread_name) {
    if (thread_name == kBenchThread) return "bench";
    if (thread_name == kBackendThread) return "backend";
    if (thread_name == kRuntimeFloorThread) return "engine floor";
    if (thread_name == kDriverFloorThread) return "backend floor";
    return "engine";
}

// The fake backend's block period at real time.
constexpr std::chrono::nanoseconds kBackendPeriod =
    std::chrono::nanoseconds(std::chrono::seconds(1)) * audio::FakeBackend::kBlockFrames / 48000;
static_assert(kBackendPeriod == std::chrono::milliseconds(10));

// One side of the session against its floor over the same stretch, printed and kept as
// counters named `<prefix>_...`.
void report_side(benchmark::State& state, const char* label, const std::string& prefix, const GroupUse& use,
                 const GroupUse& floor, double audio_s, double wall_s) {
    const double cpu_ms = use.cpu_s * 1000.0 / audio_s;
    const double floor_ms = floor.cpu_s * 1000.0 / audio_s;
    const double above_ms = cpu_ms - floor_ms;
    const double ticks_per_audio_s = 1.0 / std::chrono::duration<double>(engine::kRunTick).count();
    const double above_us_per_tick = above_ms * 1000.0 / ticks_per_audio_s;
    const double ratio = floor_ms > 0.0 ? cpu_ms / floor_ms : 0.0;
    std::printf("  %-8s cpu %7.3f  floor %7.3f  above the floor %7.3f ms/audio s (%6.1f us per 20 ms tick)  "
                "ratio %5.2f  floor wake-ups %6.1f /s\n",
                label, cpu_ms, floor_ms, above_ms, above_us_per_tick, ratio, static_cast<double>(floor.switches) / wall_s);
    state.counters[prefix + "_floor_ms_per_audio_s"] = floor_ms;
    state.counters[prefix + "_above_floor_ms_per_audio_s"] = above_ms;
    state.counters[prefix + "_above_floor_us_per_tick"] = above_us_per_tick;
    state.counters[prefix + "_floor_ratio"] = ratio;
}

void BM_RealTimeSession(benchmark::State& state) {
    const double warmup_s = seconds_from_env("QX_BENCH_RT_WARMUP_S", 65.0);
    const double audio_s = seconds_from_env("QX_BENCH_RT_AUDIO_S", 60.0);
    set_current_thread_name(kBenchThread);
    for (auto _ : state) {
        qx::testing::TempDir dir;
        auto backend = std::make_shared<CountingBackend>(audio::FakeBackend::default_options());
        auto sink = std::make_shared<CountingEventSink>();
        auto eng = bench_engine(dir.path(), backend, sink);
        if (!eng) {
            state.SkipWithError("store did not open");
            return;
        }

        // /0: the io_context with Asio's default hint (the thread count), on
        // which Asio wakes an idle thread to take the reactor whenever a thread starts a
        // handler with more queued, so every wake-up touches both threads. /1: the hint
        // of one thread (still locking), as the application makes it, so that a handler's follow-ups stay on its
        // thread and the second thread wakes only for work from outside.
        const int hint = state.range(0) == 0 ? static_cast<int>(kRuntimeThreads) : 1;

        asio::io_context ioc{hint};
        auto work = asio::make_work_guard(ioc);
        std::vector<std::thread> runners;
        for (unsigned i = 0; i < kRuntimeThreads; ++i) {
            runners.emplace_back([&ioc] {
                set_current_thread_name("qx-runtime");
                ioc.run();
            });
        }

        engine::StartSessionRequest request = engine::test::zh_en_request(true);
        auto started = asio::co_spawn(ioc, eng->start_session(request), asio::use_future).get();
        std::map<int, ThreadSample> threads0;
        std::map<int, ThreadSample> threads1;
        double audio = 0.0;
        double wall = 0.0;
        double rss_start = 0.0;
        double rss_end = 0.0;
        std::uint64_t events = 0;
        if (started) {
            wait_for_audio(*backend, warmup_s);
            threads0 = sample_threads();
            rss_start = rss_mb();
            const double audio0 = captured_seconds(*backend);
            const auto events0 = sink->count();
            const auto wall0 = std::chrono::steady_clock::now();
            {
                // The floors, through the same stretch (their threads' first wake-ups count
                // in: they start beside the first sample).
                RuntimeFloor engine_floor(kRuntimeThreads, hint, engine::kRunTick, engine::kHealthTickPeriod);
                DriverFloor backend_floor(kBackendPeriod);
                wait_for_audio(*backend, audio0 + audio_s);
                threads1 = sample_threads();  // while the probes' threads live: /proc forgets ended threads
            }
            audio = captured_seconds(*backend) - audio0;
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            rss_end = rss_mb();
            events = sink->count() - events0;
            (void)asio::co_spawn(ioc, eng->stop_session(), asio::use_future).get();
        }
        eng->shutdown_token().cancel();
        work.reset();
        for (auto& t : runners) t.join();
        if (!started) {
            state.SkipWithError(started.error().message.c_str());
            return;
        }

        const auto groups = use_by_group(threads0, threads1, group_of);
        const auto by_name = use_by_group(threads0, threads1, [](const std::string& name) { return name; });
        std::printf("\nper thread name over %.1f s of audio (%.1f s wall):\n", audio, wall);
        for (const auto& [name, use] : by_name) {
            std::printf("  %-16s threads %2d  cpu %7.3f ms/audio s  wake-ups %7.1f /s\n", name.c_str(), use.threads,
                        use.cpu_s * 1000.0 / audio, static_cast<double>(use.switches) / wall);
        }
        const auto find = [&](const char* g) {
            const auto it = groups.find(g);
            return it == groups.end() ? GroupUse{} : it->second;
        };
        const GroupUse eng_use = find("engine");
        const GroupUse backend_use = find("backend");
        std::printf("against the floor (the same wake-ups doing nothing, beside the session):\n");
        report_side(state, "engine", "engine", eng_use, find("engine floor"), audio, wall);
        report_side(state, "backend", "backend", backend_use, find("backend floor"), audio, wall);
        state.counters["audio_s"] = audio;
        state.counters["engine_cpu_ms_per_audio_s"] = eng_use.cpu_s * 1000.0 / audio;
        state.counters["backend_cpu_ms_per_audio_s"] = backend_use.cpu_s * 1000.0 / audio;
        state.counters["engine_wakeups_per_s"] = static_cast<double>(eng_use.switches) / wall;
        state.counters["backend_wakeups_per_s"] = static_cast<double>(backend_use.switches) / wall;
        state.counters["events_per_s"] = static_cast<double>(events) / wall;
        state.counters["rss_start_mb"] = rss_start;
        state.counters["rss_end_mb"] = rss_end;
    }
}

BENCHMARK(BM_RealTimeSession)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
