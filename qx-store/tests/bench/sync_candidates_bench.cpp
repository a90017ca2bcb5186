// The sync worker's candidate query while every meeting fails and waits its turn at
// the back (the failing list as long as the meetings), for a growing backlog.
// Reference: the same query with an empty failing list. The ratio should stay about
// flat as the backlog grows; a query that reads the list once per meeting grows with it.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qx/store/store.hpp"
#include "qx/testing/temp_dir.hpp"

namespace {

std::shared_ptr<qx::store::Store> open_with_meetings(const qx::testing::TempDir& dir, int meetings,
                                                     std::vector<std::string>& ids) {
    auto store = qx::store::Store::open(dir.path() / "qx.db");
    if (!store) throw std::runtime_error(store.error().message());
    for (int i = 0; i < meetings; ++i) {
        std::string id = "meeting-" + std::to_string(100000 + i);
        if (!(*store)->insert_meeting({id, "Weekly", "Zoom", 1'700'000'000'000 + i, {}, std::string("u1")})) {
            throw std::runtime_error("insert");
        }
        ids.push_back(std::move(id));
    }
    return *store;
}

void run(benchmark::State& state, bool failing) {
    qx::testing::TempDir dir;
    std::vector<std::string> ids;
    auto store = open_with_meetings(dir, static_cast<int>(state.range(0)), ids);
    qx::store::SyncCandidateQuery query;
    if (failing) query.failing = ids;
    for (auto _ : state) {
        auto r = store->sync_candidates("u1", 20, query);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CandidatesNoneFailing(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_CandidatesNoneFailing)->Arg(30)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_CandidatesAllFailing(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_CandidatesAllFailing)->Arg(30)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
