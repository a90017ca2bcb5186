#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qx/clock.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/manual_clock.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::store::testing {

using qx::testing::ManualClock;

// A second, raw connection to a database file for setting up and inspecting rows
// behind the store's back.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err != nullptr ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg + " in: " + sql);
        }
    }
    // Whether `sql` runs without error.
    bool try_exec(const std::string& sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        sqlite3_free(err);
        return rc == SQLITE_OK;
    }
    // Every row of a query, each column as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* t = sqlite3_column_text(st, i);
                row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }
    // The first column of the first row.
    std::string value(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? std::string("<no row>") : r[0][0];
    }
    std::int64_t integer(const std::string& sql) { return std::stoll(value(sql)); }

private:
    sqlite3* db_ = nullptr;
};

// A final segment of the other side with the given id and source text.
inline Segment final_line(std::string id, std::string text = "hello") {
    Segment s;
    s.id = std::move(id);
    s.stream = Channel::Them;
    s.target_lang = Language::Zh;
    s.source_text = std::move(text);
    s.stability = Stability::Final;
    return s;
}

// A store in a fresh temporary folder with a manual clock.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "qx.db";
        auto s = Store::open(path_, clock_);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        store_ = std::move(*s);
    }

    Store& store() { return *store_; }
    RawDb raw() { return RawDb(path_); }

    qx::testing::TempDir dir_;
    std::filesystem::path path_;
    ManualClock clock_;
    std::shared_ptr<Store> store_;
};

}  // namespace qx::store::testing
