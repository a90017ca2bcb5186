// A glossary file imported as the import command does it on the blocking pool: 10,000
// rows, half of them sources already stored (updates) and half new, into a glossary of
// 10,000 terms. Reference in the same run: the same file into an empty glossary, where
// the file's own terms are all the import can find.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qx/desktop/commands/glossary_import.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/temp_dir.hpp"

namespace {

constexpr int kStoredTerms = 10'000;
constexpr int kFileRows = 10'000;

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The file: a header, then "term {n},Begriff {n}" for n from 5,000 on, so that the first
// half of its rows name stored terms.
const std::string& glossary_file() {
    static const std::string text = [] {
        std::string out = "source,target\n";
        for (int n = kStoredTerms / 2; n < kStoredTerms / 2 + kFileRows; ++n) {
            out += fmt::format("term {},Begriff {}\n", n, n);
        }
        return out;
    }();
    return text;
}

// A database file holding `terms` terms "term 0" ... (English to German, team scope),
// made once per size; each iteration imports into a copy of it.
class GlossaryTemplate {
public:
    explicit GlossaryTemplate(int terms) {
        {
            auto store = qx::store::Store::open(path());
            if (!store) throw std::runtime_error(store.error().message());
        }
        sqlite3* db = nullptr;
        check(sqlite3_open(path().c_str(), &db), db);
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO glossary(id, source, target, mode, scope, source_lang, target_lang,"
                                 " created_at) VALUES (?1, ?2, ?3, 'translate', 'team', 'en', 'de', ?4)",
                                 -1, &insert, nullptr),
              db);
        for (int n = 0; n < terms; ++n) {
            const std::string id = fmt::format("term-id-{:05}", n);
            const std::string source = fmt::format("term {}", n);
            const std::string target = fmt::format("Term {}", n);
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, source.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, target.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 4, 1'700'000'000'000LL + n);
            check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }

    [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "qx.db"; }

private:
    qx::testing::TempDir dir_;
};

const GlossaryTemplate& glossary_of(int terms) {
    static const GlossaryTemplate empty(0);
    static const GlossaryTemplate large(kStoredTerms);
    return terms == 0 ? empty : large;
}

void BM_ImportGlossaryCsv(benchmark::State& state) {
    const GlossaryTemplate& seeded = glossary_of(static_cast<int>(state.range(0)));
    const std::string& csv = glossary_file();
    for (auto _ : state) {
        state.PauseTiming();
        qx::testing::TempDir dir;
        std::filesystem::copy_file(seeded.path(), dir.path() / "qx.db");
        auto store = qx::store::Store::open(dir.path() / "qx.db");
        if (!store) {
            state.SkipWithError(store.error().message().c_str());
            break;
        }
        state.ResumeTiming();
        auto imported = qx::desktop::import_glossary_csv(**store, csv, qx::Language::En, qx::Language::De,
                                                         qx::GlossaryScope::Team);
        state.PauseTiming();
        if (!imported || imported->imported != static_cast<std::uint32_t>(kFileRows)) state.SkipWithError("import failed");
        store->reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFileRows);
}
// Arg: the terms stored before the import (0 is the reference).
BENCHMARK(BM_ImportGlossaryCsv)->Arg(0)->Arg(kStoredTerms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
