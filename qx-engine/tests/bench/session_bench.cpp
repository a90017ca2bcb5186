// A whole session on the fake audio backend (fast: ten times real time) with the mock
// provider in both directions, for ten minutes of audio. Reports the process CPU time
// per second of two-way audio and the resident memory at the start and at the end,
// beside a reference measured in the same run: the fake backend's streams alone, with
// the audio graph open and nobody translating. Memory is measured from the second
// minute on: the fake backend keeps the last 60 s of what it played.
//
// QX_BENCH_AUDIO_S overrides the ten minutes (seconds of audio).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/audio/stream_counters.hpp"
#include "qx/engine/audio_graph.hpp"
#include "qx/engine/engine.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/temp_dir.hpp"
#include "bench/bench_support.hpp"
#include "session_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx;
using engine::bench::captured_seconds;
using engine::bench::CountingBackend;
using engine::bench::rss_mb;
using engine::bench::wait_for_audio;

double cpu_seconds() { return engine::bench::process_cpu_seconds(); }

double audio_seconds_wanted() {
    if (const char* v = std::getenv("QX_BENCH_AUDIO_S")) return std::max(1.0, std::atof(v));
    return 600.0;
}

// CPU seconds per second of audio with only the audio graph open (rings left unread).
double reference_cpu_per_audio_s(double audio_s) {
    auto backend = std::make_shared<CountingBackend>(engine::test::fast_backend_options());
    auto graph = engine::audio_graph_open(audio::MeetingTarget{audio::MeetingTarget::BundleId{"us.zoom.xos"}}, backend,
                                          engine::AudioControls{});
    if (!graph) return 0.0;
    const double cpu0 = cpu_seconds();
    const double audio0 = captured_seconds(*backend);
    wait_for_audio(*backend, audio0 + audio_s);
    const double cpu = cpu_seconds() - cpu0;
    const double audio = captured_seconds(*backend) - audio0;
    graph->close();
    return cpu / audio;
}

void BM_TenMinuteSession(benchmark::State& state) {
    const double audio_s = audio_seconds_wanted();
    for (auto _ : state) {
        const double reference = reference_cpu_per_audio_s(std::min(60.0, audio_s));

        qx::testing::TempDir dir;
        auto backend = std::make_shared<CountingBackend>(engine::test::fast_backend_options());
        auto eng = engine::bench::bench_engine(dir.path(), backend, std::make_shared<qx::testing::RecordingEventSink>());
        if (!eng) {
            state.SkipWithError("store did not open");
            return;
        }

        asio::io_context ioc{2};
        auto work = asio::make_work_guard(ioc);
        std::thread runner([&] { ioc.run(); });

        engine::StartSessionRequest request = engine::test::zh_en_request(true);
        auto started = asio::co_spawn(ioc, eng->start_session(request), asio::use_future).get();
        if (!started) {
            state.SkipWithError(started.error().message.c_str());
        } else {
            // Past the start-up, and past the first minute, in which the fake backend fills
            // its 60 s records of what was played (23 MB that are not the engine's).
            wait_for_audio(*backend, 65.0);
            const double rss_start = rss_mb();
            const double cpu0 = cpu_seconds();
            const double audio0 = captured_seconds(*backend);
            wait_for_audio(*backend, audio0 + audio_s);
            const double cpu = cpu_seconds() - cpu0;
            const double audio = captured_seconds(*backend) - audio0;
            const double rss_end = rss_mb();
            (void)asio::co_spawn(ioc, eng->stop_session(), asio::use_future).get();

            const double per_audio_s = cpu / audio;
            state.counters["audio_s"] = audio;
            state.counters["cpu_ms_per_audio_s"] = per_audio_s * 1000.0;
            state.counters["reference_cpu_ms_per_audio_s"] = reference * 1000.0;
            state.counters["ratio_to_reference"] = reference > 0 ? per_audio_s / reference : 0.0;
            state.counters["rss_start_mb"] = rss_start;
            state.counters["rss_end_mb"] = rss_end;
            state.counters["rss_growth_mb"] = rss_end - rss_start;
        }
        eng->shutdown_token().cancel();
        work.reset();
        runner.join();
    }
}

BENCHMARK(BM_TenMinuteSession)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace


