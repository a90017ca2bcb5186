#pragma once

// The fixture of the sync tests: a real store in a temporary folder, an account service
// signed in as "u1" whose client talks to a fake product server on 127.0.0.1, a
// virtual clock for its timers and wall time, recording windows, and helpers that
// create meetings and read their sync counters behind the store's back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "qx/account/account.hpp"
#include "qx/account/product.hpp"
#include "qx/json.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/store/store.hpp"
#include "qx/sync/meeting_upload.hpp"
#include "qx/sync/sync_service.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_window_events.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::sync {

// How a pass stopped, readable in a failed expectation.
inline void PrintTo(const SyncStop& stop, std::ostream* os) {
    *os << stop_name(stop);
    if (const auto* r = std::get_if<SyncStop::Retry>(&stop.value)) {
        if (r->after) *os << " after " << r->after->count() << " ns";
        if (r->server_wide) *os << " server-wide";
    }
    if (const auto* d = std::get_if<SyncStop::Deleted>(&stop.value)) *os << " " << d->request;
    if (const auto* k = std::get_if<SyncStop::Skip>(&stop.value)) *os << " " << k->request << " " << k->status << " " << k->error;
}

}  // namespace qx::sync

namespace qx::sync::testing {

using qx::testing::HttpReply;
using Json = nlohmann::json;

class SyncTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    SyncTest() {
        auto opened = store::Store::open(dir.path() / "qx.db");
        if (!opened) throw std::runtime_error(opened.error().message());
        store = *opened;
        auto client = account::build_server_client(std::nullopt, &clock);
        if (!client) throw std::runtime_error(client.error().message);
        account.emplace(account::AccountOptions{.site = server.url(""),
                                                .client = std::move(*client),
                                                .events = windows,
                                                .executor = ioc.get_executor(),
                                                .clock = &clock});
        sign_in("u1");
    }

    // Signs in as `user` (a token and an account record); none signs out.
    void sign_in(std::optional<std::string> user) {
        if (user) {
            account->set_token(Secret("tok"));
        } else {
            account->set_token(std::nullopt);
        }
        account->publish([&](account::AccountState& s) {
            s.status = user ? account::AccountStatus::SignedIn : account::AccountStatus::SignedOut;
            s.account.reset();
            if (user) s.account = account::AccountInfo{.user_id = *user, .name = "Ada"};
        });
    }

    // Whatever the test left running (a worker in the middle of a cycle after a failed
    // wait above all) ends here, while the store, the account and the server it uses
    // still exist.
    void TearDown() override { shut_down(); }

    // The real-time bound of a wait for what the io_context does: only a guard against
    // a hang, generous for a loaded machine.
    static constexpr std::chrono::seconds kWaitLimit{120};
    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit) {
        return IoPump::pump_until(pred, limit);
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return IoPump::run(std::move(op), kWaitLimit);
    }

    SyncContext context() const { return SyncContext{*account, store}; }

    // A live meeting of `owner` started at `started_at` (Unix ms).
    void add_meeting(const std::string& id, std::optional<std::string> owner = "u1",
                     std::int64_t started_at = 1'700'000'000'000) {
        ASSERT_TRUE(store->insert_meeting(store::NewMeeting{id, "Weekly sync", "Microsoft Teams", started_at,
                                                            LanguagePair{Language::Zh, Language::En}, owner})
                        .has_value());
    }
    // Appends `n` short final segments of the remote side, new and not uploaded (written
    // in one transaction behind the store's back, so that thousands are quick to set up).
    void add_segments(const std::string& id, int n) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO segments (meeting_id, seq, data, segment_id, ver, synced_ver)"
                                     " VALUES (?1, (SELECT COALESCE(MAX(seq) + 1, 0) FROM segments WHERE meeting_id = ?1),"
                                     " ?2, ?3, 1, 0)",
                                     -1, &st, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        for (int k = 0; k < n; ++k) {
            const Segment s = remote_line(next_segment++);
            const std::string data = s.to_json();
            sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, data.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, s.id.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // The i-th short final segment of the remote side.
    static Segment remote_line(int i) {
        Segment s;
        s.id = "them-" + std::to_string(i);
        s.stability = Stability::Final;
        s.source_text = "hello " + std::to_string(i);
        s.target_text = "你好";
        s.start_ms = static_cast<std::uint64_t>(i) * 1000;
        s.end_ms = s.start_ms + 900;
        return s;
    }
    // Ends the meeting `ago` before the virtual wall clock.
    void end_meeting(const std::string& id, std::chrono::milliseconds ago = std::chrono::milliseconds(0)) {
        ASSERT_TRUE(store->end_meeting(id, 60'000, 1, clock.unix_ms() - ago.count()).has_value());
    }

    // An ended meeting of "u1" whose header and two segments are on the server, with
    // this summary state.
    void uploaded_meeting(const std::string& id, const std::string& state,
                          std::chrono::milliseconds ended_ago = std::chrono::milliseconds(0),
                          std::int64_t started_at = 1'700'000'000'000) {
        add_meeting(id, "u1", started_at);
        add_segments(id, 2);
        end_meeting(id, ended_ago);
        ASSERT_TRUE(store->mark_segments_synced(id, {{0, 1}, {1, 1}}).has_value());
        ASSERT_TRUE(store->mark_header_synced(id, 2).has_value());
        raw_sql("UPDATE meetings SET summary_state = '" + state + "' WHERE id = '" + id + "'");
    }

    // The meeting's store row as the worker reads it at a cycle's start.
    store::SyncCandidate candidate(const std::string& id) {
        auto all = store->sync_candidates("u1", 100);
        EXPECT_TRUE(all.has_value());
        for (auto& c : all.value_or(std::vector<store::SyncCandidate>{})) {
            if (c.id == id) return c;
        }
        ADD_FAILURE() << "no candidate " << id;
        return {};
    }

    // One pass over the meeting as read now.
    std::optional<SyncStop> pass(const std::string& id, CycleState& cycle) {
        const store::SyncCandidate c = candidate(id);
        return run(sync_meeting(context(), memory, c, cycle));
    }
    std::optional<SyncStop> pass(const std::string& id) {
        CycleState cycle;
        return pass(id, cycle);
    }

    // A column of the meeting's row as text ("NULL" for null).
    std::string column(const std::string& id, const std::string& name) {
        return query("SELECT " + name + " FROM meetings WHERE id = '" + id + "'");
    }
    std::int64_t pending_count(const std::string& id) {
        return std::stoll(query("SELECT COUNT(*) FROM segments WHERE meeting_id = '" + id + "' AND ver > synced_ver"));
    }
    // The first column of the first row of a query ("NULL" for null, "" without a row).
    std::string query(const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::string out;
        if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(st, 0);
            out = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    void raw_sql(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    // The requests the server read, as "METHOD path".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    // The JSON body of the i-th request.
    Json body(std::size_t i) const {
        auto parsed = json::parse(server.requests().at(i).body);
        EXPECT_TRUE(parsed.has_value());
        return parsed.value_or(Json());
    }
    std::vector<std::string> updates() const { return windows->named("meeting:updated"); }

    qx::testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    rt::VirtualClock clock;
    qx::testing::FakeHttpServer server;
    std::shared_ptr<qx::testing::RecordingWindowEvents> windows =
        std::make_shared<qx::testing::RecordingWindowEvents>();
    std::optional<account::Account> account;
    RunMemory memory;
    qx::testing::LogCapture logs;
    int next_segment = 0;  // numbers the segments the fixture adds
};

// Paths of the meeting endpoints.
inline std::string header_of(const std::string& id) { return "/api/v1/app/meetings/" + id; }
inline std::string segments_of(const std::string& id) { return "/api/v1/app/meetings/" + id + "/segments"; }
inline std::string summary_of(const std::string& id) { return "/api/v1/app/meetings/" + id + "/summary"; }

}  // namespace qx::sync::testing
