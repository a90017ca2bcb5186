// History queries on a large store: 10,000 ended meetings of 200 final segments each
// (seeded once, in one transaction, through a raw connection). Each benchmark reports
// mean and median over repetitions; the first page of the list is the reference for
// the others.

#include <sqlite3.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qx/store/store.hpp"
#include "qx/testing/temp_dir.hpp"

namespace {

// BM_SegmentPage and BM_SegmentPageSearchAndSpeaker read meeting-05000, so this must stay above
// 5000. With 200 lines per meeting the seed writes 2,000,000 segment rows.
constexpr int kMeetings = 10'000;
constexpr int kSegmentsPerMeeting = 200;

// Takes the result of open, exec, prepare and step alike: a successful step gives SQLITE_ROW or
// SQLITE_DONE, the others SQLITE_OK. The message belongs to the latest call on db, so check has to
// run before the next one.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Builds the JSON for the data column. Every third line is Me and has no speaker; the others are
// v1 for even n and v2 for odd n. For example n = 0 gives me-1, n = 1 gives them-2 by v2, and n =
// 4 gives them-5 by v1 with a polished text.
std::string segment_text(int meeting, int n) {
    qx::Segment s;
    s.id = (n % 3 == 0 ? "me-" : "them-") + std::to_string(n + 1);
    s.stream = n % 3 == 0 ? qx::Channel::Me : qx::Channel::Them;
    if (s.stream == qx::Channel::Them) s.speaker = qx::Speaker{n % 2 == 0 ? "v1" : "v2", std::nullopt};
    s.source_lang = qx::Language::En;
    s.target_lang = qx::Language::Zh;
    s.source_text = fmt::format("Item {} of meeting {}: we should review the budget before the launch.", n, meeting);
    s.target_text = "我们应该在发布之前审查预算。";
    if (n % 4 == 0) s.polished_target = "我们应在发布前审核预算。";
    s.stability = qx::Stability::Final;
    // The last line, n = 199, runs from 796,000 to 799,500 ms and so ends within the 800,000 ms
    // duration the meeting row states.
    s.start_ms = static_cast<std::uint64_t>(n) * 4000;
    s.end_ms = s.start_ms + 3500;
    return s.to_json();
}

// The seeded store, built on first use and kept for the whole run.
struct Seeded {
    // Declared before store, so it is destroyed after it: this reference to the store is gone
    // before the directory object is.
    qx::testing::TempDir dir;
    std::shared_ptr<qx::store::Store> store;

    Seeded() {
        const auto path = dir.path() / "qx.db";
        // Has to come before the raw inserts, which create no tables themselves and rely on the
        // schema being there.
        auto opened = qx::store::Store::open(path);
        if (!opened) throw std::runtime_error(opened.error().message());
        store = *opened;

        sqlite3* db = nullptr;
        check(sqlite3_open(path.c_str(), &db), db);
        // Without this, each of the 2,010,000 inserts would commit on its own.
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* meeting = nullptr;
        sqlite3_stmt* segment = nullptr;
        // ?3 appears three times, so one binding fills started_at, ended_at and updated_at.
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages,"
                                 " speaker_count, recap, status, ended_at, updated_at)"
                                 " VALUES (?1, ?2, 'Zoom', ?3, 800000, '{\"mine\":\"zh\",\"theirs\":\"en\"}', 3, ?4,"
                                 " 'ended', ?3, ?3)",
                                 -1, &meeting, nullptr),
              db);
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO segments(meeting_id, seq, data, segment_id, ver, synced_ver)"
                                 " VALUES (?1, ?2, ?3, ?4, 1, 0)",
                                 -1, &segment, nullptr),
              db);
        for (int m = 0; m < kMeetings; ++m) {
            const std::string id = fmt::format("meeting-{:05}", m);
            const std::string title = fmt::format("Weekly sync {}", m);
            // Doubled braces come out of fmt as single ones. The first bullet, "Topic 99 agreed"
            // for m = 99, is the text BM_MeetingListSearch looks for.
            const std::string recap = fmt::format(
                R"({{"bullets":["Topic {} agreed","Second point"],"actionItems":[{{"owner":null,"text":"Follow up {}","due":null,"done":false}}]}})",
                m, m);
            // SQLITE_TRANSIENT makes SQLite copy the text during the bind, so the binding does not
            // depend on how long the string lives.
            sqlite3_bind_text(meeting, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(meeting, 2, title.c_str(), -1, SQLITE_TRANSIENT);
            // Meetings start one hour apart, the highest m being the newest. The LL suffix
            // matters: as a 32-bit int the product would overflow from m = 597 on.
            sqlite3_bind_int64(meeting, 3, 1'700'000'000'000LL + m * 3'600'000LL);
            sqlite3_bind_text(meeting, 4, recap.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(meeting), db);
            sqlite3_reset(meeting);
            for (int n = 0; n < kSegmentsPerMeeting; ++n) {
                const std::string data = segment_text(m, n);
                // Must follow the same formula as segment_text, or the segment_id column and the
                // id inside the JSON would disagree.
                const std::string seg_id = (n % 3 == 0 ? "me-" : "them-") + std::to_string(n + 1);
                sqlite3_bind_text(segment, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(segment, 2, n);
                sqlite3_bind_text(segment, 3, data.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(segment, 4, seg_id.c_str(), -1, SQLITE_TRANSIENT);
                check(sqlite3_step(segment), db);
                // A statement must be reset before its parameters can be bound again; the next
                // round then overwrites the old values.
                sqlite3_reset(segment);
            }
        }
        // Both statements go before the close, since sqlite3_close refuses a connection that still
        // has unfinalized statements.
        sqlite3_finalize(meeting);
        sqlite3_finalize(segment);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }
};

// The first benchmark to call this pays for the seeding, but outside its timed loop. The later
// ones share the same store, so a benchmark that wrote to it would change what the others measure.
qx::store::Store& seeded() {
    static Seeded s;
    return *s.store;
}

void BM_MeetingListFirstPage(benchmark::State& state) {
    auto& store = seeded();
    for (auto _ : state) {
        auto page = store.list_meetings(50, 0, std::nullopt);
        if (!page || page->items.size() != 50) state.SkipWithError("list failed");
    }
}
BENCHMARK(BM_MeetingListFirstPage)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_MeetingListSearch(benchmark::State& state) {
    auto& store = seeded();
    for (auto _ : state) {
        // "Topic 99", "Topic 990" to "Topic 999" and "Topic 9900" to "Topic 9999" contain this
        // text apart from case, which makes 111 meetings and more than two pages.
        auto page = store.list_meetings(50, 0, std::string_view("topic 99"));
        if (!page || page->total == 0) state.SkipWithError("search failed");
    }
}
BENCHMARK(BM_MeetingListSearch)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_SegmentPage(benchmark::State& state) {
    auto& store = seeded();
    for (auto _ : state) {
        auto page = store.list_segments_page("meeting-05000", 50, 0, std::nullopt, std::nullopt);
        if (!page || page->items.size() != 50) state.SkipWithError("page failed");
    }
}
BENCHMARK(BM_SegmentPage)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_SegmentPageSearchAndSpeaker(benchmark::State& state) {
    auto& store = seeded();
    for (auto _ : state) {
        // Every line of the meeting contains "budget", and 66 of the 200 carry v1 (even n that is
        // no multiple of 3), so the seeded data holds more than one page of lines fitting both
        // filters.
        auto page = store.list_segments_page("meeting-05000", 50, 0, std::string_view("budget"), std::string_view("v1"));
        if (!page) state.SkipWithError("page failed");
    }
}
BENCHMARK(BM_SegmentPageSearchAndSpeaker)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace
