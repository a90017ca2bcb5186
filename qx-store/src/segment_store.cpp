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

}  // namespace

StoreResult<bool> Store::upsert_segment(std::string_view meeting_id, const Segment& segment) {
    const std::string data = segment.to_json();
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    QX_LET(tx, db::Transaction::begin(conn));

    std::optional<std::int64_t> seq;
    bool changed = true;
    {
        QX_LET(find, conn.prepare("SELECT seq, data FROM segments WHERE meeting_id = ?1 AND segment_id = ?2"));
        find.bind(1, meeting_id);
        find.bind(2, std::string_view(segment.id));
        QX_LET(row, find.step());
        if (row) {
            QX_LET(found_seq, find.int64(0));
            QX_LET(stored_text, find.text_view(1));
            auto stored = Segment::parse(stored_text);
            if (!stored) return std::unexpected(json_error(std::move(stored.error())));
            seq = found_seq;
            changed = content_differs(*stored, segment);
        }
    }

    if (!seq) {
        QX_LET(ins, conn.prepare("INSERT INTO segments(meeting_id, seq, data, segment_id, ver, synced_ver)\n"
                                 "VALUES (?1, (SELECT COALESCE(MAX(seq) + 1, 0) FROM segments WHERE meeting_id = ?1),"
                                 " ?2, ?3, 1, 0)"));
        ins.bind(1, meeting_id);
        ins.bind(2, std::string_view(data));
        ins.bind(3, std::string_view(segment.id));
        QX_TRY(ins.run());
    } else {
        QX_LET(upd, conn.prepare("UPDATE segments SET data = ?3, ver = ver + ?4 WHERE meeting_id = ?1 AND seq = ?2"));
        upd.bind(1, meeting_id);
        upd.bind(2, *seq);
        upd.bind(3, std::string_view(data));
        upd.bind(4, std::int64_t{changed ? 1 : 0});
        QX_TRY(upd.run());
    }

    if (changed) {
        QX_LET(touch, conn.prepare("UPDATE meetings SET updated_at = ?2 WHERE id = ?1"));
        touch.bind(1, meeting_id);
        touch.bind(2, impl_->now_ms());
        QX_TRY(touch.run());
    }

    QX_TRY(tx.commit());
    return changed;
}

}  // namespace qx::store
