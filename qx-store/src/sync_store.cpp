/*
 * Tracks what still has to be uploaded by comparing version counters: a segment or header is
 * pending while its version is above its synced version. The uploader picks meetings with
 * sync_candidates, takes batches from pending_segments, and reports back the versions it sent
 * through the mark methods. Those match on the exact version, so an edit made during an upload
 * stays pending. reset_sync sets the synced versions to 0 to start over.
 */
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/store/speaker_key.hpp"
#include "sql_fragments.hpp"
#include "store_impl.hpp"

namespace qx::store {

StoreResult<std::vector<PendingSegment>> Store::pending_segments(std::string_view meeting_id, std::uint32_t max_rows,
                                                                 std::uint64_t max_bytes) {
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare(
                   "SELECT seq, ver, data FROM segments WHERE meeting_id = ?1 AND ver > synced_ver ORDER BY seq LIMIT ?2"));
    st.bind(1, meeting_id);
    st.bind(2, std::int64_t{max_rows});
    std::vector<PendingSegment> out;
    std::uint64_t total = 0;
    while (true) {
        QX_LET(row, st.step());
        if (!row) break;
        QX_LET(seq, st.int64(0));
        QX_LET(ver, st.int64(1));
        QX_LET(text, st.text_view(2));
        auto seg = Segment::parse(text);
        if (!seg) return std::unexpected(json_error(std::move(seg.error())));
        const std::uint64_t size = upload_size(*seg);
        // Written as a subtraction so that the sum cannot overflow; size > max_bytes is tested
        // first to keep the subtraction from wrapping. With a budget of 100 and 60 used, a row of
        // 40 fits (60 > 60 is false) and one of 50 ends the batch (60 > 50). The loop stops there
        // instead of trying smaller rows, so the batch has no gaps in the pending order.
        if (!out.empty()) {
            // The first row is always taken; later ones only within the budget.
            if (size > max_bytes || total > max_bytes - size) break;
        }
        total += size;
        out.push_back(PendingSegment{seq, ver, std::move(*seg)});
    }
    return out;
}

StoreResult<void> Store::mark_segments_synced(std::string_view meeting_id,
                                              const std::vector<std::pair<std::int64_t, std::int64_t>>& seq_ver) {
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    // One transaction for the whole list: an error returns before the commit.
    QX_LET(tx, db::Transaction::begin(conn));
    for (const auto& [seq, ver] : seq_ver) {
        // If version 3 was uploaded but the row is now at 4, nothing matches and the segment
        // remains pending.
        QX_LET(st, conn.prepare(
                       "UPDATE segments SET synced_ver = ?3 WHERE meeting_id = ?1 AND seq = ?2 AND ver = ?3"));
        st.bind(1, meeting_id);
        st.bind(2, seq);
        st.bind(3, ver);
        QX_TRY(st.run());
    }
    return tx.commit();
}

StoreResult<void> Store::mark_header_synced(std::string_view meeting_id, std::int64_t header_ver) {
    std::lock_guard lock(impl_->mutex);
    // The same version guard as for segments; a header changed since the upload is left pending,
    // and that is not an error.
    QX_LET(st, impl_->conn.prepare("UPDATE meetings SET header_synced_ver = ?2 WHERE id = ?1 AND header_ver = ?2"));
    st.bind(1, meeting_id);
    st.bind(2, header_ver);
    return st.run();
}

StoreResult<void> Store::bump_header_ver(std::string_view meeting_id) {
    std::lock_guard lock(impl_->mutex);
    // The upper bound keeps the counter an integer, since SQLite turns an overflowing integer sum
    // into a floating-point value.
    QX_LET(st, impl_->conn.prepare("UPDATE meetings SET header_ver = header_ver + 1"
                                   " WHERE id = ?1 AND header_ver < " QX_LARGEST_INTEGER));
    st.bind(1, meeting_id);
    QX_TRY(st.run());
    // No change means either that the meeting does not exist or that its counter is at the limit;
    // the helper decides the result.
    if (impl_->conn.changes() == 0) return header_ver_not_raised(impl_->conn, meeting_id, false);
    return {};
}

StoreResult<void> Store::reset_sync(std::string_view meeting_id) {
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    QX_LET(tx, db::Transaction::begin(conn));
    // The versions themselves stay, so each row with a version above 0 becomes pending again. Both
    // tables change together or not at all.
    for (const char* sql : {"UPDATE segments SET synced_ver = 0 WHERE meeting_id = ?1",
                            "UPDATE meetings SET header_synced_ver = 0 WHERE id = ?1"}) {
        QX_LET(st, conn.prepare(sql));
        st.bind(1, meeting_id);
        QX_TRY(st.run());
    }
    return tx.commit();
}

namespace {

// The columns of a candidate row after its id (column 0).
StoreResult<SyncCandidate> read_sync_candidate(db::Statement& st) {
    const auto not_negative = [](std::int64_t v) { return v < 0 ? std::int64_t{0} : v; };
    SyncCandidate c;
    QX_LET(title, st.text(1));
    QX_LET(app, st.text(2));
    QX_LET(started, st.int64(3));
    QX_LET(duration, st.int64(4));
    QX_LET(languages_text, st.text_view(5));
    // Languages that do not parse fail this row alone; sync_candidates turns the error into an
    // unreadable entry.
    auto languages = LanguagePair::parse(languages_text);
    if (!languages) return std::unexpected(json_error(std::move(languages.error())));
    QX_LET(ended, st.opt_int64(6));
    QX_LET(header_ver, st.int64(7));
    QX_LET(header_synced_ver, st.int64(8));
    QX_LET(summary_state, st.text(9));
    QX_LET(pending, st.int64(10));
    c.title = std::move(title);
    c.app_name = std::move(app);
    c.started_at = not_negative(started);
    c.duration_ms = not_negative(duration);
    c.languages = *languages;
    if (ended) c.ended_at = not_negative(*ended);
    c.header_ver = header_ver;
    c.header_synced_ver = header_synced_ver;
    c.summary_state = std::move(summary_state);
    // Capped before the cast, which would otherwise cut off high bits of a larger count.
    c.pending = static_cast<std::int32_t>(std::min<std::int64_t>(pending, INT32_MAX));
    return c;
}

}  // namespace

// Lists up to limit meetings of one account that have upload or summary work, leaving out the
// skipped ones. The failing list changes the order, not the selection. Its ids should be distinct,
// because the join returns a meeting once for each time it is listed.
StoreResult<std::vector<SyncCandidate>> Store::sync_candidates(std::string_view user_id, std::uint32_t limit,
                                                               const SyncCandidateQuery& query) {
    // The meeting's header or segments wait for upload.
    constexpr const char* kUploadWork =
        "(m.header_ver > m.header_synced_ver"
        " OR EXISTS (SELECT 1 FROM segments s WHERE s.meeting_id = m.id AND s.ver > s.synced_ver))";
    // The cursor rotates summary work. With the cursor at (100, "b"), a summary-only meeting (100,
    // "a") compares as not after it and sorts last, while (100, "c") sorts first. Meetings with
    // upload work ignore the cursor. The start time is clamped to 0 in both places, matching the
    // value that candidates report.
    const std::string sql = fmt::format(
        // The failing list as a table of its own, so that the join looks each meeting up
        // through an index instead of reading the whole list once per meeting: a cycle
        // costs about as much as the meetings it reads, not their square, while hundreds
        // of them fail every few seconds.
        "WITH f(key, value) AS MATERIALIZED (SELECT key, value FROM json_each(?6))"
        " SELECT m.id, m.title, m.app_name, m.started_at, m.duration_ms, m.languages, m.ended_at,"
        " m.header_ver, m.header_synced_ver, m.summary_state,"
        " (SELECT COUNT(*) FROM segments s WHERE s.meeting_id = m.id AND s.ver > s.synced_ver)"
        " FROM meetings m LEFT JOIN f ON f.value = m.id"
        " WHERE m.account_id = ?1 AND m.id NOT IN (SELECT value FROM json_each(?3))"
        " AND ({0} OR m.summary_state IN ('pending', 'requested'))"
        // Failing meetings after all others, in the order given (f.key is the position);
        // among the others upload work first, then summary work, those up to the cursor
        // last.
        " ORDER BY f.key IS NOT NULL, f.key, {0} DESC,"
        " CASE WHEN {0} OR ?4 IS NULL THEN 0 ELSE (max(m.started_at, 0), m.id) <= (?4, ?5) END,"
        " max(m.started_at, 0), m.id LIMIT ?2",
        kUploadWork);
    // The lists travel as JSON arrays, so one fixed statement serves lists of different lengths.
    const std::string skipped = json::dump(nlohmann::json(query.skipped));
    const std::string failing = json::dump(nlohmann::json(query.failing));
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare(sql));
    st.bind(3, std::string_view(skipped));
    st.bind(6, std::string_view(failing));
    if (query.summaries_after) {
        st.bind(4, query.summaries_after->started_at);
        st.bind(5, std::string_view(query.summaries_after->id));
    } else {
        // A null start makes the CASE give 0 for each row, leaving plain start time and id order.
        st.bind(4, nullptr);
        st.bind(5, nullptr);
    }
    st.bind(1, user_id);
    st.bind(2, std::int64_t{limit});
    std::vector<SyncCandidate> out;
    while (true) {
        QX_LET(row, st.step());
        if (!row) break;
        // Read apart from the other columns so that a row that fails can still be named in its
        // entry.
        QX_LET(id, st.text(0));
        auto read = read_sync_candidate(st);
        if (!read) {
            // One meeting that does not read holds back no other.
            SyncCandidate unreadable;
            unreadable.id = std::move(id);
            unreadable.unreadable = read.error().message();
            out.push_back(std::move(unreadable));
            continue;
        }
        read->id = std::move(id);
        out.push_back(std::move(*read));
    }
    return out;
}

// True once the meeting has ended and its latest header version is synced. Segment versions are
// not part of this answer.
StoreResult<bool> Store::is_meeting_uploaded(std::string_view meeting_id) {
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare(
                   "SELECT status = 'ended' AND header_synced_ver >= header_ver FROM meetings WHERE id = ?1"));
    st.bind(1, meeting_id);
    QX_LET(row, st.step());
    if (!row) return std::unexpected(StoreError::not_found(fmt::format("meeting {}", meeting_id)));
    QX_LET(v, st.int64(0));
    return v != 0;
}

}  // namespace qx::store
