/*
 * Carries a meeting through its life: it is inserted as 'live', marked 'ended' with its final
 * figures, and possibly deleted. Recovery at start-up does the ending for meetings left live,
 * working out the figures from their stored segments. It takes no lock of its own, because the
 * methods it calls each lock the mutex for themselves.
 */
#include "store_impl.hpp"

namespace qx::store {

StoreResult<void> Store::insert_meeting(const NewMeeting& meeting) {
    const std::string languages = meeting.languages.to_json();
    std::lock_guard lock(impl_->mutex);
    // Duration and speaker count start at 0 and the recap at NULL; end_meeting fills in the first
    // two. updated_at is what interrupted_meetings later compares with its cut-off.
    QX_LET(st, impl_->conn.prepare(
                   "INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages, speaker_count,"
                   " recap, status, updated_at, account_id)\n"
                   "VALUES (?1, ?2, ?3, ?4, 0, ?5, 0, NULL, 'live', ?6, ?7)"));
    st.bind(1, std::string_view(meeting.id));
    st.bind(2, std::string_view(meeting.title));
    st.bind(3, std::string_view(meeting.app_name));
    st.bind(4, meeting.started_at);
    st.bind(5, std::string_view(languages));
    st.bind(6, impl_->now_ms());
    st.bind(7, meeting.account_id);
    return st.run();
}

}  // namespace qx::store

#include <limits>

#include <fmt/format.h>

#include "qx/store/speaker_count.hpp"
#include "sql_fragments.hpp"

namespace qx::store {

StoreResult<void> Store::end_meeting(std::string_view meeting_id, std::int64_t duration_ms,
                                     std::uint32_t speaker_count, std::int64_t ended_at) {
    std::lock_guard lock(impl_->mutex);
    // The version test stops header_ver from passing the largest integer, where SQLite would turn
    // the sum into a floating-point value. It also means that no changed row has two possible
    // causes: an unknown meeting or an exhausted version.
    QX_LET(st, impl_->conn.prepare("UPDATE meetings SET status = 'ended', duration_ms = ?2, speaker_count = ?3,"
                                   " ended_at = ?4, updated_at = ?4, header_ver = header_ver + 1"
                                   " WHERE id = ?1 AND header_ver < " QX_LARGEST_INTEGER));
    st.bind(1, meeting_id);
    st.bind(2, duration_ms);
    st.bind(3, std::int64_t{speaker_count});
    st.bind(4, ended_at);
    QX_TRY(st.run());
    if (impl_->conn.changes() == 0) return header_ver_not_raised(impl_->conn, meeting_id, true);
    return {};
}

StoreResult<void> Store::delete_meeting(std::string_view meeting_id) {
    std::lock_guard lock(impl_->mutex);
    // The meeting's segments go through the schema's ON DELETE CASCADE, which SQLite applies only
    // while foreign keys are switched on.
    QX_LET(st, impl_->conn.prepare("DELETE FROM meetings WHERE id = ?1"));
    st.bind(1, meeting_id);
    QX_TRY(st.run());
    if (impl_->conn.changes() == 0) return std::unexpected(StoreError::not_found(fmt::format("meeting {}", meeting_id)));
    return {};
}

StoreResult<std::vector<Segment>> Store::list_segments(std::string_view meeting_id) {
    std::lock_guard lock(impl_->mutex);
    // Ordered by stored position, unlike the transcript pages, which go by start time.
    QX_LET(st, impl_->conn.prepare("SELECT data FROM segments WHERE meeting_id = ?1 ORDER BY seq"));
    st.bind(1, meeting_id);
    std::vector<Segment> out;
    while (true) {
        QX_LET(row, st.step());
        if (!row) break;
        QX_LET(text, st.text_view(0));
        auto seg = Segment::parse(text);
        if (!seg) return std::unexpected(json_error(std::move(seg.error())));
        out.push_back(std::move(*seg));
    }
    return out;
}

StoreResult<std::vector<InterruptedMeeting>> Store::interrupted_meetings(std::int64_t cutoff_unix_ms) {
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare("SELECT id, started_at FROM meetings WHERE status = 'live' AND updated_at <= ?1"));
    st.bind(1, cutoff_unix_ms);
    std::vector<InterruptedMeeting> out;
    while (true) {
        QX_LET(row, st.step());
        if (!row) break;
        QX_LET(id, st.text(0));
        QX_LET(started_at, st.int64(1));
        out.push_back(InterruptedMeeting{std::move(id), started_at});
    }
    return out;
}

StoreResult<MeetingRecovery> Store::recover_interrupted_meetings() {
    // Every meeting still live: at start-up this process holds the database alone, so
    // none of them is being recorded. No cut-off by the wall clock, which may have been
    // set back since the meeting's last update.
    QX_LET(meetings, interrupted_meetings(std::numeric_limits<std::int64_t>::max()));
    // One meeting that cannot be read or ended (a damaged segment, say) must not keep
    // the others live at every later start too.
    auto end_one = [this](const InterruptedMeeting& m) -> StoreResult<void> {
        QX_LET(segments, list_segments(m.id));
        std::uint64_t duration = 0;
        // A segment without an end counts by its start: ends at 4000 and 9500 plus an open one
        // starting at 10200 give 10200. No segments give 0.
        for (const auto& s : segments) duration = std::max(duration, s.end_ms.value_or(s.start_ms));
        // Capping at half the range leaves room to add started_at below.
        const auto duration_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(duration, INT64_MAX / 2));
        const std::int64_t ended_at = std::max<std::int64_t>(m.started_at, 0) + duration_ms;
        return end_meeting(m.id, duration_ms, speaker_count(segments), ended_at);
    };
    MeetingRecovery recovery;
    for (const auto& m : meetings) {
        if (auto ended = end_one(m); ended) {
            ++recovery.ended;
        } else {
            // The meeting stays live, so the next recovery tries it again.
            recovery.failed.emplace_back(m.id, std::move(ended.error()));
        }
    }
    return recovery;
}

}  // namespace qx::store
