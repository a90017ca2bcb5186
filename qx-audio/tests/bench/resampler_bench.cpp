// The resampler against libsoxr (high quality) over 60 s of audio fed in 10 ms blocks,
// and the cost of one 10 ms mixer callback. The Ratio benchmarks time both converters
// in the same iteration (thread CPU time) and report ours / soxr.

#include <benchmark/benchmark.h>
#include <soxr.h>
#include <time.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "qx/audio/render_source.hpp"
#include "qx/audio/resampler.hpp"

namespace {

using qx::audio::Resampler;

constexpr std::size_t kSeconds = 60;

// 60 s of a speech-like test signal: a few tones and some noise.
const std::vector<float>& input(std::uint32_t rate) {
    static std::vector<float> at[3];
    auto& v = at[rate == 16000 ? 0 : rate == 24000 ? 1 : 2];
    if (v.empty()) {
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0F, 0.02F);
        v.resize(kSeconds * rate);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            v[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                      0.2 * std::sin(2 * std::numbers::pi * 1330 * t) +
                                      0.1 * std::sin(2 * std::numbers::pi * 3100 * t)) +
                   noise(rng);
        }
    }
    return v;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Converts the 60 s with our resampler, 10 ms per call; returns the output frames.
std::size_t run_ours(std::uint32_t in, std::uint32_t out, std::vector<float>& output) {
    auto rs = Resampler::create(in, out);
    if (!rs) throw std::runtime_error(rs.error().message());
    const auto& x = input(in);
    const std::size_t block = in / 100;
    output.clear();
    for (std::size_t pos = 0; pos + block <= x.size(); pos += block) {
        (void)rs->process(std::span<const float>(x).subspan(pos, block), output);
    }
    return output.size();
}

// The same with libsoxr at its high-quality setting.
std::size_t run_soxr(std::uint32_t in, std::uint32_t out, std::vector<float>& output) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(in, out, 1, &err, &io, &q, nullptr);
    if (err != nullptr) throw std::runtime_error(err);
    const auto& x = input(in);
    const std::size_t block = in / 100;
    output.resize(x.size() * out / in + 4096);
    std::size_t produced = 0;
    for (std::size_t pos = 0; pos + block <= x.size(); pos += block) {
        std::size_t done = 0;
        soxr_process(s, x.data() + pos, block, nullptr, output.data() + produced, output.size() - produced, &done);
        produced += done;
    }
    soxr_delete(s);
    return produced;
}

void BM_Ours(benchmark::State& state) {
    const auto in = static_cast<std::uint32_t>(state.range(0));
    const auto out = static_cast<std::uint32_t>(state.range(1));
    std::vector<float> output;
    output.reserve(kSeconds * out + 4096);
    (void)input(in);
    for (auto _ : state) benchmark::DoNotOptimize(run_ours(in, out, output));
    state.counters["audio_s_per_s"] =
        benchmark::Counter(static_cast<double>(kSeconds), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Soxr(benchmark::State& state) {
    const auto in = static_cast<std::uint32_t>(state.range(0));
    const auto out = static_cast<std::uint32_t>(state.range(1));
    std::vector<float> output;
    (void)input(in);
    for (auto _ : state) benchmark::DoNotOptimize(run_soxr(in, out, output));
    state.counters["audio_s_per_s"] =
        benchmark::Counter(static_cast<double>(kSeconds), benchmark::Counter::kIsIterationInvariantRate);
}

// Both converters in each iteration: CPU ms of each and their ratio (target <= 1).
void BM_Ratio(benchmark::State& state) {
    const auto in = static_cast<std::uint32_t>(state.range(0));
    const auto out = static_cast<std::uint32_t>(state.range(1));
    std::vector<float> a;
    std::vector<float> b;
    a.reserve(kSeconds * out + 4096);
    (void)input(in);
    double ours = 0;
    double soxr = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_seconds();
        benchmark::DoNotOptimize(run_ours(in, out, a));
        const double t1 = thread_cpu_seconds();
        benchmark::DoNotOptimize(run_soxr(in, out, b));
        const double t2 = thread_cpu_seconds();
        ours += t1 - t0;
        soxr += t2 - t1;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["soxr_ms"] = soxr / n * 1e3;
    state.counters["ours_per_soxr"] = ours / soxr;
}

#define RATES Args({48000, 16000})->Args({48000, 24000})->Args({24000, 48000})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Ours)->RATES;
BENCHMARK(BM_Soxr)->RATES;
BENCHMARK(BM_Ratio)->RATES->MinTime(0.5);

// One 10 ms render callback of a listening output: translated speech (played in full)
// over the meeting's original audio (latency-capped), both with gains.
void BM_MixerCallback(benchmark::State& state) {
    using namespace qx::audio;
    auto [speech_tx, speech_rx] = make_audio_ring(1440000);
    auto [orig_tx, orig_rx] = make_audio_ring(24000);
    std::vector<MixSource> sources;
    auto speech_gain = std::make_shared<GainCell>(1.0F);
    auto orig_gain = std::make_shared<GainCell>(0.2F);
    sources.emplace_back(MixSource::Mode::PlayAll, RenderSource::kMaxQueued, std::move(speech_rx), speech_gain);
    sources.emplace_back(MixSource::Mode::LatencyCapped, RenderSource::kMaxQueued, std::move(orig_rx), orig_gain);
    RenderSource mixer(std::move(sources), nullptr);
    const std::vector<float> fill(1440000, 0.25F);
    std::vector<float> out(480);
    std::size_t blocks = 0;
    for (auto _ : state) {
        if (blocks % 2000 == 0) {  // refill the speech queue now and then, untimed
            state.PauseTiming();
            speech_tx.push(fill);
            orig_tx.push(std::span<const float>(fill).first(orig_tx.free_room()));
            state.ResumeTiming();
        }
        // The original audio arrives at the pace it is played; the gain keeps moving.
        orig_tx.push(std::span<const float>(fill).first(480));
        speech_gain->store(blocks % 2 == 0 ? 0.5F : 1.0F);
        mixer.render(out);
        benchmark::DoNotOptimize(out.data());
        ++blocks;
    }
}
BENCHMARK(BM_MixerCallback)->Unit(benchmark::kNanosecond);

}  // namespace
