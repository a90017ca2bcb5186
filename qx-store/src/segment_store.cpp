#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "sql_fragments.hpp"
#include "store_impl.hpp"

namespace qx::store {

namespace {

// Whether two copies of a segment differ in what the meeting's record keeps:
// stability, glossary hits and the spoken flag are not compared.
bool content_differs(const Segment& a, const Segment& b) {
    return a.stream != b.stream || a.speaker != b.speaker || a.source_lang != b.source_lang ||
           a.target_lang != b.target_lang || a.source_text != b.source_text || a.target_text != b.target_text ||
           a.polished_target != b.polished_target || a.start_ms != b.start_ms || a.end_ms != b.end_ms;
}

// Whether two JSON texts of a segment as `Segment::to_json` writes them differ at most in
// the spoken flag, which it writes last and which is not content: the content is then the
// same without reading either text (and the stored text is as well-formed as the new one).
bool same_but_spoken(std::string_view a, std::string_view b) {
    constexpr std::string_view kSpoken = ",\"spoken\":true}";
    constexpr std::string_view kUnspoken = ",\"spoken\":false}";
    auto body = [&](std::string_view text) {
        if (text.ends_with(kSpoken)) return text.substr(0, text.size() - kSpoken.size());
        if (text.ends_with(kUnspoken)) return text.substr(0, text.size() - kUnspoken.size());
        return std::string_view();
    };
    const std::string_view head = body(a);
    return !head.empty() && head == body(b);
}

// A stored row of a segment: its seq and its JSON text.
struct StoredRow {
    std::int64_t seq;
    std::string data;
};

StoreResult<std::optional<StoredRow>> find_row(db::Connection& conn, std::string_view meeting_id, std::string_view id) {
    QX_LET(find, conn.prepare("SELECT seq, data FROM segments WHERE meeting_id = ?1 AND segment_id = ?2"));
    find.bind(1, meeting_id);
    find.bind(2, id);
    QX_LET(row, find.step());
    if (!row) return std::optional<StoredRow>{};
    QX_LET(seq, find.int64(0));
    QX_LET(text, find.text_view(1));
    return std::optional<StoredRow>{StoredRow{seq, std::string(text)}};
}

// Inserts or replaces one segment inside the caller's open transaction, given the row the
// meeting holds for its id (none: a new one); `data` is the segment's JSON text. True
// when a row was inserted or its content changed.
StoreResult<bool> write_segment(db::Connection& conn, std::int64_t now_ms, std::string_view meeting_id,
                                const Segment& segment, std::string_view data, const StoredRow* stored_row) {
    std::optional<std::int64_t> seq;
    bool changed = true;
    if (stored_row != nullptr) {
        seq = stored_row->seq;
        if (same_but_spoken(stored_row->data, data)) {
            changed = false;
        } else {
            auto stored = Segment::parse(stored_row->data);
            if (!stored) return std::unexpected(json_error(std::move(stored.error())));
            changed = content_differs(*stored, segment);
            // Bytes that are not UTF-8 are stored as U+FFFD, so a text holding them
            // never equals its stored copy: compare the new copy as it is stored.
            if (changed) {
                if (auto as_stored = Segment::parse(data)) changed = content_differs(*stored, *as_stored);
            }
        }
    }

    if (!seq) {
        // The next position after the meeting's last; none (and no row) when that one
        // is at the largest value already.
        QX_LET(ins, conn.prepare("INSERT INTO segments(meeting_id, seq, data, segment_id, ver, synced_ver)\n"
                                 "SELECT ?1, COALESCE(MAX(seq) + 1, 0), ?2, ?3, 1, 0 FROM segments"
                                 " WHERE meeting_id = ?1 HAVING COALESCE(MAX(seq), -1) < " QX_LARGEST_INTEGER));
        ins.bind(1, meeting_id);
        ins.bind(2, data);
        ins.bind(3, std::string_view(segment.id));
        QX_TRY(ins.run());
        if (conn.changes() == 0) {
            return std::unexpected(at_largest_value(fmt::format("the last position of meeting {}", meeting_id)));
        }
    } else {
        QX_LET(upd, conn.prepare("UPDATE segments SET data = ?3, ver = ver + ?4 WHERE meeting_id = ?1 AND seq = ?2"
                                 " AND (?4 = 0 OR ver < " QX_LARGEST_INTEGER ")"));
        upd.bind(1, meeting_id);
        upd.bind(2, *seq);
        upd.bind(3, data);
        upd.bind(4, std::int64_t{changed ? 1 : 0});
        QX_TRY(upd.run());
        if (conn.changes() == 0) {
            return std::unexpected(
                at_largest_value(fmt::format("the version of segment {} of meeting {}", segment.id, meeting_id)));
        }
    }

    if (changed) {
        QX_LET(touch, conn.prepare("UPDATE meetings SET updated_at = ?2 WHERE id = ?1"));
        touch.bind(1, meeting_id);
        touch.bind(2, now_ms);
        QX_TRY(touch.run());
    }
    return changed;
}

// The stored rows of a meeting's segments, by segment id.
StoreResult<std::unordered_map<std::string, StoredRow>> stored_rows(db::Connection& conn, std::string_view meeting_id) {
    std::unordered_map<std::string, StoredRow> out;
    QX_LET(st, conn.prepare("SELECT segment_id, seq, data FROM segments WHERE meeting_id = ?1 AND segment_id IS NOT NULL"));
    st.bind(1, meeting_id);
    while (true) {
        QX_LET(row, st.step());
        if (!row) break;
        QX_LET(id, st.text_view(0));
        QX_LET(seq, st.int64(1));
        QX_LET(text, st.text_view(2));
        out.emplace(std::string(id), StoredRow{seq, std::string(text)});
    }
    return out;
}

// Runs one statement without parameters or rows (through the statement cache).
StoreResult<void> run_plain(db::Connection& conn, std::string_view sql) {
    QX_LET(st, conn.prepare(sql));
    return st.run();
}

#if defined(QX_STORE_COMMIT_GATE)
// Development builds only: while the file QX_TEST_STORE_COMMIT_GATE names exists, a
// segment's commit waits, as one held up by a slow disk would (the quit's GUI test).
void wait_at_commit_gate() {
    static const char* const gate = std::getenv("QX_TEST_STORE_COMMIT_GATE");  // NOLINT(concurrency-mt-unsafe)
    if (gate == nullptr || *gate == '\0') return;
    std::error_code ec;
    while (std::filesystem::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
#else
void wait_at_commit_gate() {}
#endif

}  // namespace

StoreResult<bool> Store::upsert_segment(std::string_view meeting_id, const Segment& segment) {
    const std::string data = segment.to_json();
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    QX_LET(tx, db::Transaction::begin(conn));
    QX_LET(stored, find_row(conn, meeting_id, segment.id));
    QX_LET(changed, write_segment(conn, impl_->now_ms(), meeting_id, segment, data, stored ? &*stored : nullptr));
    wait_at_commit_gate();
    QX_TRY(tx.commit());
    return changed;
}

std::vector<StoreError> Store::upsert_segments(std::string_view meeting_id, std::span<const Segment> segments) {
    std::vector<std::string> texts;
    texts.reserve(segments.size());
    for (const Segment& segment : segments) texts.push_back(segment.to_json());

    std::vector<StoreError> failures;
    auto fail = [&](StoreError e) {
        failures.push_back(std::move(e));
        return failures;
    };
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    auto stored = stored_rows(conn, meeting_id);
    if (!stored) return fail(std::move(stored.error()));
    const std::int64_t now = impl_->now_ms();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& segment = segments[i];
        const auto known = stored->find(segment.id);
        const StoredRow* row = known != stored->end() ? &known->second : nullptr;
        // A line stored with this very text already: nothing to write.
        if (row != nullptr && row->data == texts[i]) continue;
        // Each line in a savepoint of its own, so that one that fails leaves nothing
        // behind and the others still go in.
        if (auto begun = run_plain(conn, "SAVEPOINT segment"); !begun) return fail(std::move(begun.error()));
        auto written = write_segment(conn, now, meeting_id, segment, texts[i], row);
        if (!written) {
            failures.push_back(std::move(written.error()));
            if (auto undone = run_plain(conn, "ROLLBACK TO segment"); !undone) return fail(std::move(undone.error()));
        }
        if (auto released = run_plain(conn, "RELEASE segment"); !released) return fail(std::move(released.error()));
        if (!written) continue;
        // A later copy of the same id in this batch finds the row as it is now.
        if (row != nullptr) {
            known->second.data = texts[i];
        } else if (auto now_stored = find_row(conn, meeting_id, segment.id); now_stored && *now_stored) {
            stored->insert_or_assign(segment.id, std::move(**now_stored));
        }
    }
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
    return failures;
}

}  // namespace qx::store
