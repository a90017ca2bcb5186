/*
 * Reads the meeting history back out of SQLite for display: pages of ended meetings, pages of a
 * transcript, and the action items still open, together with the JSON forms of the page types. It
 * also ticks action items and wipes the stored history. The listing methods build their SQL first,
 * with parameter numbers that depend on which filters are present, then take the store's mutex,
 * bind by those same numbers and step through the rows. Recaps and segments are stored as JSON
 * text and parsed row by row, so one malformed text fails the whole call.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/model/meeting_recap.hpp"
#include "qx/store/like_pattern.hpp"
#include "qx/unicode.hpp"
#include "meeting_rows.hpp"
#include "sql_fragments.hpp"
#include "store_impl.hpp"

namespace qx::store {

namespace {

// With a max of 200, a limit of 0 becomes 1 and 500 becomes 200. The max must be at least 1,
// because std::clamp needs its bounds in order.
std::int64_t clamp_limit(std::uint32_t limit, std::uint32_t max) {
    return std::clamp<std::int64_t>(limit, 1, max);
}

}  // namespace

StoreResult<MeetingListItem> read_list_item(const db::Statement& st, int state_col,
                                            std::optional<MeetingRecap>* recap_out) {
    // The reads below use fixed column numbers, so a SELECT that feeds this function must keep its
    // first eight columns in this order.
    MeetingListItem item;
    QX_LET(id, st.text(0));
    QX_LET(title, st.text(1));
    QX_LET(app_name, st.text(2));
    QX_LET(started_at, read_non_negative(st, 3));
    QX_LET(duration, read_non_negative(st, 4));
    QX_LET(languages_text, st.text_view(5));
    auto languages = LanguagePair::parse(languages_text);
    if (!languages) return std::unexpected(json_error(std::move(languages.error())));
    QX_LET(speakers, read_u32(st, 6));
    QX_LET(recap_text, st.opt_text(7));
    if (recap_text) {
        auto recap = MeetingRecap::parse(*recap_text);
        if (!recap) return std::unexpected(json_error(std::move(recap.error())));
        // Only the first bullet can become the headline: when it is blank after trimming, the
        // headline stays unset, even if later bullets have text.
        if (!recap->bullets.empty()) {
            const std::string_view first = unicode::trim(recap->bullets.front());
            if (!first.empty()) item.headline = std::string(first);
        }
        // This comes after the headline was copied, since `first` points into the recap that is
        // moved away here. A NULL recap column leaves the caller's value untouched.
        if (recap_out != nullptr) *recap_out = std::move(*recap);
    }
    QX_LET(state, st.text_view(state_col));
    QX_LET(has_account, st.int64(state_col + 1));
    QX_LET(synced, st.int64(state_col + 2));
    item.id = std::move(id);
    item.title = std::move(title);
    item.app_name = std::move(app_name);
    item.started_at_unix_ms = started_at;
    item.duration_ms = duration;
    item.languages = *languages;
    item.speaker_count = speakers;
    item.summary_state = displayed_summary_state(state, has_account != 0, synced != 0);
    return item;
}

void to_json(nlohmann::ordered_json& j, const MeetingListItem& v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["title"] = v.title;
    j["appName"] = v.app_name;
    j["startedAtUnixMs"] = v.started_at_unix_ms;
    j["durationMs"] = v.duration_ms;
    j["languages"] = v.languages;
    j["speakerCount"] = v.speaker_count;
    // A missing headline is written as an explicit null, so the key is present either way.
    if (v.headline) {
        j["headline"] = *v.headline;
    } else {
        j["headline"] = nullptr;
    }
    j["summaryState"] = summary_state_word(v.summary_state);
}

void to_json(nlohmann::ordered_json& j, const MeetingPage& v) {
    j = nlohmann::ordered_json::object();
    // Starting from an empty array makes a page without rows come out as [] and not as null.
    // ordered_json keeps its members in a vector, so adding another key can invalidate `items`;
    // the total is therefore added only after the loop.
    auto& items = j["items"] = nlohmann::ordered_json::array();
    for (const auto& i : v.items) items.push_back(i);
    j["total"] = v.total;
}

void to_json(nlohmann::ordered_json& j, const SegmentPage& v) {
    j = nlohmann::ordered_json::object();
    auto& items = j["items"] = nlohmann::ordered_json::array();
    for (const auto& i : v.items) items.push_back(i);
    // The two optional fields differ when absent: a total that was not counted is written as null,
    // while an unset offset leaves its key out altogether.
    if (v.total) {
        j["total"] = *v.total;
    } else {
        j["total"] = nullptr;
    }
    if (v.offset) j["offset"] = *v.offset;
}

// Lists ended meetings, newest first, with id breaking ties so that pages stay stable. Without a
// search the total comes from a count of its own; with one it rides along on the page's rows, and
// a separate count runs only when a later page is empty.
StoreResult<MeetingPage> Store::list_meetings(std::uint32_t limit, std::uint32_t offset,
                                              std::optional<std::string_view> search) {
    const auto pattern = like_pattern(search);
    // Returns before the lock is taken or any SQL is run.
    if (matches_nothing(pattern)) return MeetingPage{};
    std::string filter = "status = 'ended'";
    if (pattern) {
        // The C++ '\\' reaches SQL as one backslash, the character like_pattern escapes with. ?1
        // appears three times but is bound once. A meeting without a recap gives NULL in the last
        // test, which leaves the other two to decide.
        filter += fmt::format(" AND ({} LIKE ?1 ESCAPE '\\' OR app_name LIKE ?1 ESCAPE '\\'"
                              " OR json_extract(recap, '$.bullets[0]') LIKE ?1 ESCAPE '\\')",
                              sql::kDisplayedTitle);
    }
    // The number of the limit parameter, with the offset right after it: ?2 and ?3 behind a search
    // pattern, ?1 and ?2 without one.
    const int n = pattern ? 2 : 1;
    const std::string count_sql = "SELECT COUNT(*) FROM meetings WHERE " + filter;
    // A search tests every row anyway, so its page also carries the number of all
    // matches (a window over the filtered rows): the filter then runs once, not twice.
    const std::string page_sql = fmt::format(
        "SELECT id, {}, app_name, started_at, duration_ms, languages, speaker_count, recap, {}{} FROM meetings"
        " WHERE {} ORDER BY started_at DESC, id LIMIT ?{} OFFSET ?{}",
        sql::kDisplayedTitle, sql::kSyncStateColumns, pattern ? ", COUNT(*) OVER ()" : "", filter, n, n + 1);

    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    // Must be called with the mutex held. COUNT(*) yields a row even when nothing matches, so a
    // missing row is reported as an error and not as zero.
    auto count_all = [&]() -> StoreResult<std::uint32_t> {
        QX_LET(count, conn.prepare(count_sql));
        if (pattern) count.bind(1, std::string_view(*pattern));
        QX_LET(row, count.step());
        if (!row) return std::unexpected(StoreError::sqlite(0, "Query returned no rows"));
        return read_u32(count, 0);
    };
    MeetingPage page;
    if (!pattern) {
        QX_LET(total, count_all());
        page.total = total;
    }
    {
        QX_LET(st, conn.prepare(page_sql));
        if (pattern) st.bind(1, std::string_view(*pattern));
        // The clamp keeps the limit at 1 or more, so an empty search page at offset 0 can only
        // mean that nothing matches. The fallback count after the loop relies on this and skips
        // that case.
        st.bind(n, clamp_limit(limit, 200));
        st.bind(n + 1, std::int64_t{offset});
        while (true) {
            QX_LET(row, st.step());
            if (!row) break;
            // The sync-state columns fill 8 to 10, which puts a search's window count in column
            // 11.
            QX_LET(item, read_list_item(st, 8));
            // The window is computed before LIMIT applies, so each row carries the same number: 45
            // matches read 20 at a time show 45 on every row. Reading it from the first row is
            // enough.
            if (pattern && page.items.empty()) {
                QX_LET(total, read_u32(st, 11));
                page.total = total;
            }
            page.items.push_back(std::move(item));
        }
    }
    // A search page past its last match has no row to carry the count.
    if (pattern && page.items.empty() && offset > 0) {
        QX_LET(total, count_all());
        page.total = total;
    }
    return page;
}

StoreResult<void> Store::delete_all() {
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    QX_LET(tx, db::Transaction::begin(conn));
    // Segments reference meetings, so they are deleted first. Settings are not in the list and
    // survive. The commit is reached only when all three deletes have succeeded.
    for (const char* sql : {"DELETE FROM segments", "DELETE FROM meetings", "DELETE FROM glossary"}) {
        QX_LET(st, conn.prepare(sql));
        QX_TRY(st.run());
    }
    return tx.commit();
}

StoreResult<SegmentPage> Store::list_segments_page(std::string_view meeting_id, std::uint32_t limit,
                                                   std::uint32_t offset, std::optional<std::string_view> search,
                                                   std::optional<std::string_view> speaker) {
    // The other fields of the query, such as `after`, `before` and `at`, keep the defaults of
    // SegmentPageQuery.
    return list_segments_page(meeting_id, SegmentPageQuery{.limit = limit, .offset = offset, .search = search,
                                                           .speaker = speaker});
}

// Builds one filter and shares it between the total, the offset count and the page itself, so all
// three agree on which lines match. For the rows, `after` wins over `before`, `before` over `at`,
// and the plain offset is used only when none of them is set.
StoreResult<SegmentPage> Store::list_segments_page(std::string_view meeting_id, const SegmentPageQuery& q) {
    const auto pattern = like_pattern(q.search);
    if (matches_nothing(pattern)) return SegmentPage{};
    std::string filter = fmt::format("meeting_id = ?1 AND {}", sql::kFinalOnly);
    int next = 2;
    if (pattern) {
        // next++ is evaluated once, so both uses of {0} name the same parameter. COALESCE searches
        // the polished translation when there is one and the raw target text otherwise. The
        // bracket is closed separately below; without it the OR would escape the meeting filter.
        filter += fmt::format(" AND (json_extract(data, '$.sourceText') LIKE ?{0} ESCAPE '\\'"
                              " OR COALESCE(json_extract(data, '$.polishedTarget'), json_extract(data, '$.targetText'))"
                              " LIKE ?{0} ESCAPE '\\'",
                              next++);
        filter += ")";
    }
    const int speaker_param = q.speaker ? next++ : 0;
    if (q.speaker) filter += fmt::format(" AND {} = ?{}", sql::kSpeakerKey, speaker_param);
    // The key (start, seq) the page starts after or ends before, and the limit.
    const int key = next;
    // Two numbers are set aside for the key even when unused. With search and speaker the pattern
    // is ?2, the speaker ?3, the key ?4 and ?5, the limit ?6 and the offset ?7; with neither, the
    // key is ?2 and ?3, the limit ?4 and the offset ?5.
    const int n = next + 2;
    const std::string_view start = sql::kSegmentStartMs;
    const std::string count_sql = "SELECT COUNT(*) FROM segments WHERE " + filter;
    std::string page_sql;
    // After a line with key (5000, 7) the page may hold (5000, 8) and (5001, 3), but not (5000, 7)
    // itself.
    if (q.after) {
        // The start bound alone is what the index ranges over (a row-value comparison on
        // its expression is not); the seq test only sorts out the rows of a tie.
        page_sql = fmt::format(
            "SELECT data FROM segments WHERE {0} AND {1} >= ?{2} AND ({1} > ?{2} OR seq > ?{3}) ORDER BY {1}, seq LIMIT ?{4}",
            filter, start, key, key + 1, n);
    } else if (q.before) {
        // The rows just before the key, read backwards along the index, then put in order.
        page_sql = fmt::format(
            "SELECT data FROM (SELECT data, {1} AS start_ms, seq FROM segments WHERE {0} AND {1} <= ?{2} AND ({1} < ?{2} OR seq < ?{3})"
            " ORDER BY {1} DESC, seq DESC LIMIT ?{4}) ORDER BY start_ms, seq",
            filter, start, key, key + 1, n);
    } else if (q.at) {
        // Starts with the first line at or after the given time; lines sharing that start time are
        // all included, lowest seq first.
        page_sql = fmt::format("SELECT data FROM segments WHERE {0} AND {1} >= ?{2} ORDER BY {1}, seq LIMIT ?{3}", filter,
                               start, key, n);
    } else {
        page_sql = fmt::format("SELECT data FROM segments WHERE {} ORDER BY {}, seq LIMIT ?{} OFFSET ?{}", filter, start,
                               n, n + 1);
    }
    // The pattern can be bound at a fixed 2 because it is the first parameter numbered after the
    // meeting id. The speaker's number varies and must come from speaker_param.
    auto bind_filter = [&](db::Statement& st) {
        st.bind(1, meeting_id);
        if (pattern) st.bind(2, std::string_view(*pattern));
        if (q.speaker) st.bind(speaker_param, *q.speaker);
    };
    auto count_of = [&](db::Statement& st) -> StoreResult<std::uint32_t> {
        QX_LET(row, st.step());
        if (!row) return std::unexpected(StoreError::sqlite(0, "Query returned no rows"));
        return read_u32(st, 0);
    };

    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    SegmentPage page;
    page.total = std::nullopt;
    // Counts every line that passes the filter, regardless of where the page starts.
    if (q.count) {
        QX_LET(count, conn.prepare(count_sql));
        bind_filter(count);
        QX_LET(total, count_of(count));
        page.total = total;
    }
    // The named line's key; a line the meeting does not hold (or one without a start
    // time) gives an empty page. Rows stored before lines had an id column are found by
    // the id in their text.
    std::optional<std::pair<std::int64_t, std::int64_t>> anchor;
    // Tests `after` before `before`, in the same order as the choice of page_sql, so the anchor
    // belongs to the query that will use it.
    if (const auto line = q.after ? q.after : q.before) {
        for (const char* find : {"SELECT {0}, seq FROM segments WHERE meeting_id = ?1 AND segment_id = ?2",
                                 "SELECT {0}, seq FROM segments WHERE meeting_id = ?1 AND segment_id IS NULL"
                                 " AND json_extract(data, '$.id') = ?2 LIMIT 1"}) {
            // The format string is picked in the loop and so is not a compile-time constant, which
            // fmt accepts only through fmt::runtime.
            QX_LET(st, conn.prepare(fmt::format(fmt::runtime(find), start)));
            st.bind(1, meeting_id);
            st.bind(2, *line);
            QX_LET(row, st.step());
            if (!row) continue;
            if (!st.is_null(0)) {
                QX_LET(at, st.int64(0));
                QX_LET(seq, st.int64(1));
                anchor.emplace(at, seq);
            }
            break;
        }
        // A total counted above still goes back with the empty page.
        if (!anchor) return page;
    }
    if (q.at) {
        // The number of matching lines that start earlier is the position of the page's first
        // line: with 120 before it, the offset is 120. The time is bound to the first key
        // parameter, here and again in the page query.
        QX_LET(before, conn.prepare(count_sql + fmt::format(" AND {} < ?{}", start, key)));
        bind_filter(before);
        before.bind(key, *q.at);
        QX_LET(offset, count_of(before));
        page.offset = offset;
    }
    QX_LET(st, conn.prepare(page_sql));
    bind_filter(st);
    if (anchor) {
        st.bind(key, anchor->first);
        st.bind(key + 1, anchor->second);
    } else if (q.at) {
        st.bind(key, *q.at);
    } else {
        // Only the plain page query has a parameter after the limit, so the offset is bound in
        // this branch alone.
        st.bind(n + 1, std::int64_t{q.offset});
    }
    st.bind(n, clamp_limit(q.limit, 200));
    while (true) {
        QX_LET(row, st.step());
        if (!row) break;
        QX_LET(text, st.text_view(0));
        auto seg = Segment::parse(text);
        if (!seg) return std::unexpected(json_error(std::move(seg.error())));
        page.items.push_back(std::move(*seg));
    }
    return page;
}

StoreResult<std::vector<OpenActionItem>> Store::list_open_action_items(std::uint32_t limit) {
    const auto max = static_cast<std::size_t>(clamp_limit(limit, 100));
    const std::string sql = fmt::format(
        "SELECT id, {}, started_at, recap FROM meetings WHERE recap IS NOT NULL AND status = 'ended'"
        " ORDER BY started_at DESC LIMIT ?1",
        sql::kDisplayedTitle);
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare(sql));
    // This bounds the meetings read, not the items returned: open items in meetings older than the
    // newest 500 with a recap are not listed.
    st.bind(1, std::int64_t{500});
    std::vector<OpenActionItem> out;
    while (out.size() < max) {
        QX_LET(row, st.step());
        if (!row) break;
        QX_LET(id, st.text(0));
        QX_LET(title, st.text(1));
        QX_LET(started_at, read_non_negative(st, 2));
        QX_LET(recap_text, st.text_view(3));
        auto recap = MeetingRecap::parse(recap_text);
        if (!recap) return std::unexpected(json_error(std::move(recap.error())));
        // The index counts done items too, because set_action_item_done looks items up in the full
        // list: done, open, open gives 1 and 2.
        for (std::size_t i = 0; i < recap->action_items.size(); ++i) {
            if (out.size() >= max) break;
            auto& item = recap->action_items[i];
            if (item.done) continue;
            out.push_back(OpenActionItem{id, title, started_at, static_cast<std::uint32_t>(i), std::move(item)});
        }
    }
    return out;
}

StoreResult<void> Store::set_action_item_done(std::string_view meeting_id, std::uint32_t index, bool done) {
    // The lock is held from the read to the write, so a recap replaced meanwhile (a
    // new summary) is never overwritten with the old items.
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    MeetingRecap recap;
    {
        // The block ends the read statement before the update is prepared; the recap is moved out
        // because `text` is only a view into the row.
        QX_LET(st, conn.prepare("SELECT recap FROM meetings WHERE id = ?1"));
        st.bind(1, meeting_id);
        QX_LET(row, st.step());
        if (!row || st.is_null(0)) {
            return std::unexpected(StoreError::not_found(fmt::format("recap of meeting {}", meeting_id)));
        }
        QX_LET(text, st.text_view(0));
        auto parsed = MeetingRecap::parse(text);
        if (!parsed) return std::unexpected(json_error(std::move(parsed.error())));
        recap = std::move(*parsed);
    }
    // Checked against the recap as stored now, which may be shorter than the one the caller
    // listed. An empty list rejects any index.
    if (index >= recap.action_items.size()) {
        return std::unexpected(StoreError::invalid(fmt::format("action item {} out of range", index)));
    }
    recap.action_items[index].done = done;
    const std::string text = recap.to_json();
    QX_LET(upd, conn.prepare("UPDATE meetings SET recap = ?2 WHERE id = ?1"));
    upd.bind(1, meeting_id);
    upd.bind(2, std::string_view(text));
    QX_TRY(upd.run());
    // SQLite counts matched rows even when the value stays the same, so setting a flag to what it
    // already was is not reported as not found.
    if (conn.changes() == 0) return std::unexpected(StoreError::not_found(fmt::format("meeting {}", meeting_id)));
    return {};
}

}  // namespace qx::store
