// One long meeting (5,040 final lines, about three hours): the stop's rewrite of every
// final line, as single upserts (each its own transaction) and as one batch, with the
// lines as stored or with each one's spoken flag changed since; and one transcript page
// of 100 lines at the start, the middle and the end of the meeting.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench_segment.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/temp_dir.hpp"

namespace {

constexpr std::uint64_t kLines = 5040;

using qx::store::bench::live_segment;

struct LongMeeting {
    qx::testing::TempDir dir;
    std::shared_ptr<qx::store::Store> store;
    std::vector<qx::Segment> finals;

    LongMeeting() {
        auto opened = qx::store::Store::open(dir.path() / "qx.db");
        if (!opened) throw std::runtime_error(opened.error().message());
        store = *opened;
        if (!store->insert_meeting({"m1", "Long", "Zoom", 1, {}, std::nullopt})) throw std::runtime_error("insert");
        for (std::uint64_t n = 0; n < kLines; ++n) finals.push_back(live_segment(n));
        if (!store->upsert_segments("m1", finals).empty()) throw std::runtime_error("seed");
    }
};

// Argument 0: the lines as stored; 1: every line's spoken flag changed since.
std::vector<qx::Segment> stop_lines(const LongMeeting& m, std::int64_t changed, std::uint64_t round) {
    std::vector<qx::Segment> out = m.finals;
    if (changed != 0) {
        for (auto& s : out) s.spoken = round % 2 == 0;
    }
    return out;
}

void BM_StopOneByOne(benchmark::State& state) {
    LongMeeting m;
    std::uint64_t round = 0;
    for (auto _ : state) {
        const auto lines = stop_lines(m, state.range(0), round++);
        for (const auto& s : lines) {
            if (auto r = m.store->upsert_segment("m1", s); !r) state.SkipWithError(r.error().message().c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kLines));
}
BENCHMARK(BM_StopOneByOne)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StopBatch(benchmark::State& state) {
    LongMeeting m;
    std::uint64_t round = 0;
    for (auto _ : state) {
        const auto lines = stop_lines(m, state.range(0), round++);
        if (!m.store->upsert_segments("m1", lines).empty()) state.SkipWithError("batch failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kLines));
}
BENCHMARK(BM_StopBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LongMeetingPage(benchmark::State& state) {
    static LongMeeting m;
    const auto offset = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        auto page = m.store->list_segments_page("m1", 100, offset, std::nullopt, std::nullopt);
        if (!page || page->items.size() != 100) state.SkipWithError("page failed");
    }
}
BENCHMARK(BM_LongMeetingPage)->Arg(0)->Arg(kLines / 2)->Arg(kLines - 100)->Unit(benchmark::kMillisecond);

}  // namespace
