// Cost of speaker labels per second of speech: the embedding with the real sherpa-onnx
// extractor (generated tiny model, one inference thread) over eight generated sentences,
// beside the resampling and voice gate over the same audio as the reference; and the
// cost of one long segment once the clusterer's window is full (a re-clustering of 300).
// "per_speech_s" is seconds of wall time per second of speech.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "qx/audio/resampler.hpp"
#include "qx/speaker/sherpa_extractor.hpp"
#include "qx/speaker/speaker_clusterer.hpp"
#include "qx/speaker/voice_segmenter.hpp"
#include "speaker_test_support.hpp"

namespace {

using namespace qx::speaker;

// The eight sentences at 48000 Hz, as the stream sends them; empty without the assets.
const std::vector<std::vector<float>>& sentences48k() {
    static const std::vector<std::vector<float>> all = [] {
        std::vector<std::vector<float>> out;
        if (auto dir = test::assets()) {
            for (const char* v : {"m", "f"}) {
                for (int i = 1; i <= 4; ++i) out.push_back(test::read_wav(*dir / "voices" / (v + std::to_string(i) + ".wav")));
            }
        }
        return out;
    }();
    return all;
}

std::vector<float> to16k(const std::vector<float>& in) {
    auto rs = qx::audio::Resampler::create(48000, 16000);
    std::vector<float> out;
    (void)rs->process(in, out);
    return out;
}

double speech_seconds() {
    double s = 0;
    for (const auto& x : sentences48k()) s += static_cast<double>(x.size()) / 48000.0;
    return s;
}

void set_per_speech_second(benchmark::State& state) {
    state.counters["per_speech_s"] = benchmark::Counter(speech_seconds() * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Embed(benchmark::State& state) {
    if (sentences48k().empty()) return state.SkipWithError("no generated model and voices");
    auto ex = SherpaExtractor::open(*test::assets() / "voiceprint.onnx");
    if (!ex) return state.SkipWithError(ex.error().c_str());
    std::vector<std::vector<float>> speech;
    for (const auto& x : sentences48k()) speech.push_back(to16k(x));
    for (auto _ : state) {
        for (const auto& s : speech) benchmark::DoNotOptimize((*ex)->embed(s));
    }
    set_per_speech_second(state);
}
BENCHMARK(BM_Embed)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: what the labeller does with the same audio before embedding it.
void BM_ResampleAndGate(benchmark::State& state) {
    if (sentences48k().empty()) return state.SkipWithError("no generated voices");
    for (auto _ : state) {
        auto rs = qx::audio::Resampler::create(48000, 16000);
        VoiceSegmenter gate;
        std::vector<float> out;
        for (const auto& x : sentences48k()) {
            for (std::size_t at = 0; at < x.size(); at += 960) {
                out.clear();
                (void)rs->process(std::span<const float>(x).subspan(at, std::min<std::size_t>(960, x.size() - at)), out);
                benchmark::DoNotOptimize(gate.push(out));
            }
        }
    }
    set_per_speech_second(state);
}
BENCHMARK(BM_ResampleAndGate)->Unit(benchmark::kMillisecond)->UseRealTime();

// One long segment added to a clusterer whose 300-segment window is full of four voices.
void BM_LongSegmentWithFullWindow(benchmark::State& state) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0F, 0.15F);
    auto voice = [&](int v) {
        std::vector<float> e(32, 0.0F);
        e[static_cast<std::size_t>(v)] = 1.0F;
        for (float& x : e) x += noise(rng);
        float n = 0;
        for (float x : e) n += x * x;
        for (float& x : e) x /= std::sqrt(n);
        return e;
    };
    SpeakerClusterer c;
    std::uint64_t clock = 0;
    for (int i = 0; i < 300; ++i, clock += 32000) c.add(voice(i % 4), clock, clock + 32000);
    int i = 0;
    for (auto _ : state) {
        c.add(voice(i++ % 4), clock, clock + 32000);
        clock += 32000;
    }
}
BENCHMARK(BM_LongSegmentWithFullWindow)->Unit(benchmark::kMillisecond);

}  // namespace
