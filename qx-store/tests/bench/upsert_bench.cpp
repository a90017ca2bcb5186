// Upserts of live segments into one meeting, as the engine's store writer does them:
// each final segment is inserted once, and most are written again later (a polish or
// a speaker label). Reference: encoding the segment alone.

#include <benchmark/benchmark.h>

#include "bench_segment.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/temp_dir.hpp"

namespace {

using qx::store::bench::live_segment;

// The store's file lies in the caller's directory, so dir must outlive the returned pointer;
// callers declare it first for that reason.
std::shared_ptr<qx::store::Store> open_with_meeting(const qx::testing::TempDir& dir) {
    auto store = qx::store::Store::open(dir.path() / "qx.db");
    if (!store) throw std::runtime_error(store.error().message());
    if (!(*store)->insert_meeting({"m1", "Weekly", "Zoom", 1, {}, std::nullopt})) throw std::runtime_error("insert");
    return *store;
}

void BM_EncodeSegment(benchmark::State& state) {
    const qx::Segment s = live_segment(1);
    // DoNotOptimize keeps the compiler from dropping an encoding whose result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(s.to_json());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSegment);

void BM_UpsertNewSegment(benchmark::State& state) {
    qx::testing::TempDir dir;
    auto store = open_with_meeting(dir);
    std::uint64_t n = 0;
    for (auto _ : state) {
        // Raising n first gives them-1, them-2 and so on, an id not used before in this run, so
        // this path inserts and does not rewrite. The meeting grows with the iterations, and
        // building the segment is part of the measured time.
        auto r = store->upsert_segment("m1", live_segment(++n));
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because time spent waiting for the disk does not count as CPU time.
BENCHMARK(BM_UpsertNewSegment)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UpsertChangedSegment(benchmark::State& state) {
    qx::testing::TempDir dir;
    auto store = open_with_meeting(dir);
    constexpr std::uint64_t kSegments = 500;
    // Fills the meeting before the timed loop, so that the loop finds its ids already stored.
    for (std::uint64_t i = 1; i <= kSegments; ++i) (void)store->upsert_segment("m1", live_segment(i));
    std::uint64_t n = 0;
    for (auto _ : state) {
        // Cycles through them-1 to them-500: n = 499 gives the last id and n = 500 starts again at
        // the first.
        qx::Segment s = live_segment(n % kSegments + 1);
        // The running number makes the text differ on each visit, so the content really changes:
        // them-1 gets "polish 0", then "polish 500".
        s.polished_target = "polish " + std::to_string(n++);
        auto r = store->upsert_segment("m1", s);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertChangedSegment)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
