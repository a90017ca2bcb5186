/*
 * Reads and writes the summary part of a meeting: its state and error, the summary document and
 * the recap built from it. The state setters are single guarded updates whose result tells whether
 * a row changed, while apply_summary reads the row, rebuilds the recap without the mutex and
 * writes back under a guard on what it read. meeting_detail combines the stored summary with
 * speakers, line times and glossary counts. The helpers in the unnamed namespace expect the mutex
 * to be held, and the Store methods take it themselves.
 */
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meeting_rows.hpp"
#include "qx/store/summary_reply.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/store/summary_view.hpp"
#include "sql_fragments.hpp"
#include "store_impl.hpp"

namespace qx::store {

namespace {

constexpr const char* kLogTarget = "qx_store::summary";

StoreError meeting_not_found(std::string_view id) { return StoreError::not_found(fmt::format("meeting {}", id)); }

// The meeting's speakers, one per speaker key of its final segments, in order of
// their first start (ties by key), each with the label of its earliest segment.
// The caller holds the store's mutex.
StoreResult<std::vector<SpeakerEntry>> meeting_speakers(db::Connection& conn, std::string_view meeting_id) {
    // With a single MIN(), SQLite takes the bare label column from the row that holds the minimum,
    // which is how each key gets the label of its earliest segment. Adding another aggregate such
    // as MAX() would break that.
    const std::string sql = fmt::format(
        "SELECT key, label, MIN(start) AS first FROM (SELECT {} AS key, json_extract(data, '$.speaker.label') AS label,"
        " json_extract(data, '$.startMs') AS start FROM segments WHERE meeting_id = ?1 AND {})"
        " GROUP BY key ORDER BY first, key",
        sql::kSpeakerKey, sql::kFinalOnly);
    QX_LET(st, conn.prepare(sql));
    st.bind(1, meeting_id);
    std::vector<SpeakerEntry> out;
    while (true) {
        QX_LET(row, st.step());
        if (!row) break;
        QX_LET(key, st.text(0));
        QX_LET(label, st.opt_text(1));
        // Computed before key is moved into the entry below.
        const bool me = key == "me";
        out.push_back(SpeakerEntry{std::move(key), std::move(label), me});
    }
    return out;
}

// The start times of the referenced lines that the meeting has (a negative start
// reads as 0). The caller holds the store's mutex.
StoreResult<LineMap> line_map(db::Connection& conn, std::string_view meeting_id, const nlohmann::json& document) {
    LineMap lines;
    for (const auto n : referenced_lines(document)) {
        QX_LET(st, conn.prepare("SELECT json_extract(data, '$.startMs') FROM segments WHERE meeting_id = ?1 AND seq = ?2"));
        st.bind(1, meeting_id);
        st.bind(2, std::int64_t{n});
        QX_LET(row, st.step());
        // A reference to a line the meeting lacks, or to one without a startMs, gets no map entry
        // instead of a made-up time.
        if (!row || st.is_null(0)) continue;
        QX_LET(start, st.int64(0));
        lines.emplace(n, start < 0 ? 0 : static_cast<std::uint64_t>(start));
    }
    return lines;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SummaryStatus& v) {
    j = nlohmann::ordered_json::object();
    j["state"] = summary_state_word(v.state);
    // The key is written even without an error, as an explicit null, so the object keeps the same
    // members.
    if (v.error) {
        j["error"] = *v.error;
    } else {
        j["error"] = nullptr;
    }
    j["synced"] = v.synced;
    j["offline"] = v.offline;
    j["otherAccount"] = v.other_account;
    j["uploading"] = v.uploading;
}

StoreResult<SummaryStatus> Store::summary_status(std::string_view meeting_id, std::optional<std::string_view> user_id) {
    std::lock_guard lock(impl_->mutex);
    // Column 3 tells whether the header is up to date. Column 4 is wider: it is 1 when the header
    // or at least one segment has a version above its synced one.
    QX_LET(st, impl_->conn.prepare(
                   "SELECT summary_state, summary_error, account_id, header_synced_ver >= header_ver,"
                   " header_ver > header_synced_ver OR EXISTS (SELECT 1 FROM segments WHERE meeting_id = ?1"
                   " AND ver > synced_ver) FROM meetings WHERE id = ?1"));
    st.bind(1, meeting_id);
    QX_LET(row, st.step());
    if (!row) return std::unexpected(meeting_not_found(meeting_id));
    QX_LET(state, st.text(0));
    QX_LET(error, st.opt_text(1));
    QX_LET(account, st.opt_text(2));
    QX_LET(header_synced, st.int64(3));
    QX_LET(pending, st.int64(4));
    // Needs both a user and a stored account. With account "a" and user "b", other_account is true
    // and uploading false; with no user, both are false even if work is pending.
    const bool owned = user_id && account && *account == *user_id;
    SummaryStatus status;
    status.state = displayed_summary_state(state, account.has_value(), header_synced != 0);
    status.error = std::move(error);
    // Says that the meeting has an account, not that its upload has finished; uploading carries
    // that part.
    status.synced = account.has_value();
    status.other_account = user_id && account && !owned;
    status.uploading = owned && pending != 0;
    return status;
}

StoreResult<bool> Store::set_summary_state(std::string_view meeting_id, std::string_view state) {
    // "running" is stored as "pending", so moving between the two does not count as a change.
    const std::string_view word = state == "running" ? std::string_view("pending") : state;
    std::lock_guard lock(impl_->mutex);
    // The second condition skips rows that already hold the word and no error, so changes() is 0
    // for a repeated call as well as for an unknown meeting. IS NOT also compares correctly when
    // the stored value is NULL.
    QX_LET(st, impl_->conn.prepare("UPDATE meetings SET summary_state = ?2, summary_error = NULL WHERE id = ?1"
                                   " AND (summary_state IS NOT ?2 OR summary_error IS NOT NULL)"));
    st.bind(1, meeting_id);
    st.bind(2, word);
    QX_TRY(st.run());
    return impl_->conn.changes() > 0;
}

StoreResult<bool> Store::replace_summary_state(std::string_view meeting_id, std::string_view from,
                                               std::string_view to) {
    std::lock_guard lock(impl_->mutex);
    // Compare and set in one statement: the row changes only while it still holds the from word,
    // so a state set by another caller in between is kept. Equal from and to words return false,
    // and a successful change clears the error.
    QX_LET(st, impl_->conn.prepare("UPDATE meetings SET summary_state = ?3, summary_error = NULL WHERE id = ?1"
                                   " AND summary_state = ?2 AND summary_state IS NOT ?3"));
    st.bind(1, meeting_id);
    st.bind(2, from);
    st.bind(3, to);
    QX_TRY(st.run());
    return impl_->conn.changes() > 0;
}

StoreResult<bool> Store::mirror_summary_state(std::string_view meeting_id, std::string_view state) {
    // Delegates before locking, because set_summary_state takes the mutex itself. These two words
    // may replace "requested", whereas the update below leaves it alone. With "requested" stored,
    // an incoming "pending" is written, but an incoming "none" changes nothing and returns false.
    if (state == "pending" || state == "running") return set_summary_state(meeting_id, state);
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare("UPDATE meetings SET summary_state = ?2, summary_error = NULL WHERE id = ?1"
                                   " AND summary_state IS NOT 'requested'"
                                   " AND (summary_state IS NOT ?2 OR summary_error IS NOT NULL)"));
    st.bind(1, meeting_id);
    st.bind(2, state);
    QX_TRY(st.run());
    return impl_->conn.changes() > 0;
}

StoreResult<bool> Store::is_summary_requested(std::string_view meeting_id) {
    std::lock_guard lock(impl_->mutex);
    // Compares the raw stored word, since the displayed state folds "requested" into pending.
    QX_LET(st, impl_->conn.prepare("SELECT summary_state = ?2 FROM meetings WHERE id = ?1"));
    st.bind(1, meeting_id);
    st.bind(2, std::string_view("requested"));
    QX_LET(row, st.step());
    if (!row) return std::unexpected(meeting_not_found(meeting_id));
    QX_LET(v, st.int64(0));
    return v != 0;
}

// Merges a reply into the meeting row and returns true if the row was written. An unknown state is
// logged and ignored, and a missing meeting is a not-found error. With keep_requested, a stored
// "requested" is left as it is.
StoreResult<bool> Store::apply_summary(std::string_view meeting_id, const SummaryReply& reply, bool keep_requested) {
    // The state to keep.
    std::string state = reply.state;
    if (state == "running") state = "pending";
    // "requested" is missing from this list on purpose of the check: a reply carrying it is
    // dropped as unknown and cannot create a request.
    if (state != "none" && state != "pending" && state != "ready" && state != "failed" && state != "skipped") {
        log::debug(kLogTarget, "unknown summary state", {{"state", reply.state}});
        return false;
    }

    // One read of the row and one guarded write. The recap is rebuilt without the
    // mutex, so the write also checks that the recap is still the one it was built
    // from: a tick stored meanwhile makes it write nothing, and the reply is applied
    // once more over the recap as it is now.
    enum class Outcome { unchanged, changed, recap_moved };
    auto attempt = [&]() -> StoreResult<Outcome> {
        // The row as it is now.
        std::string old_state;
        std::optional<std::string> old_error;
        std::optional<std::string> old_summary_text;
        std::optional<std::string> old_recap_text;
        std::string languages_text;
        {
            // The inner block ends the lock before the hook, the JSON work and the later locks of
            // the same mutex.
            std::lock_guard lock(impl_->mutex);
            QX_LET(st, impl_->conn.prepare(
                           "SELECT summary_state, summary_error, summary, recap, languages FROM meetings WHERE id = ?1"));
            st.bind(1, meeting_id);
            QX_LET(row, st.step());
            if (!row) return std::unexpected(meeting_not_found(meeting_id));
            QX_LET(s, st.text(0));
            QX_LET(e, st.opt_text(1));
            QX_LET(sum, st.opt_text(2));
            QX_LET(rec, st.opt_text(3));
            QX_LET(lang, st.text(4));
            old_state = std::move(s);
            old_error = std::move(e);
            old_summary_text = std::move(sum);
            old_recap_text = std::move(rec);
            languages_text = std::move(lang);
        }

        // Runs, when set, between the read and the write with the mutex released, so a change made
        // here meets the guards below.
        if (impl_->after_summary_read) impl_->after_summary_read();

        // A request the user made meanwhile stays until it is sent.
        if (keep_requested && old_state == "requested") return Outcome::unchanged;

        // The new error and the new summary (only when it differs from the stored one).
        const std::optional<std::string> error = state == "failed" ? reply.error : std::nullopt;
        std::optional<nlohmann::json> old_summary;
        if (old_summary_text) {
            // Parsed so that the comparison below is by JSON value: a difference in spacing or
            // member order alone is not a new summary. Stored text that does not parse ends the
            // call with an error.
            auto parsed = json::parse(*old_summary_text);
            if (!parsed) return std::unexpected(json_error(std::move(parsed.error())));
            old_summary = std::move(*parsed);
        }
        const nlohmann::json* new_summary = nullptr;
        if (state == "ready") {
            // Points into the reply, which outlives both attempts. It stays null when the state is
            // not "ready" or the document is equal to the stored one, and that null selects the
            // shorter update below.
            if (reply.summary && (!old_summary || *reply.summary != *old_summary)) new_summary = &*reply.summary;
            // "ready" without a document here or in the row would leave nothing to show, so the
            // old state stays.
            if (!reply.summary && !old_summary) return Outcome::unchanged;
        }

        // Nothing to change.
        if (old_state == state && old_error == error && new_summary == nullptr) return Outcome::unchanged;

        if (new_summary == nullptr) {
            // State and error only, guarded by the state read.
            std::lock_guard lock(impl_->mutex);
            // The stored summary and recap are not touched, so a meeting that goes from "ready" to
            // "failed" keeps its last document. If the state moved after the read, no row matches
            // and the newer state wins.
            QX_LET(st, impl_->conn.prepare(
                           "UPDATE meetings SET summary_state = ?2, summary_error = ?3 WHERE id = ?1 AND summary_state = ?4"));
            st.bind(1, meeting_id);
            st.bind(2, std::string_view(state));
            st.bind(3, error);
            st.bind(4, std::string_view(old_state));
            QX_TRY(st.run());
            return impl_->conn.changes() > 0 ? Outcome::changed : Outcome::unchanged;
        }

        // A new summary: rebuild the recap from it, keeping the user's ticks.
        std::optional<MeetingRecap> old_recap;
        // A meeting without a recap leaves old_recap empty, so there are no ticks to carry over.
        if (old_recap_text) {
            auto parsed = MeetingRecap::parse(*old_recap_text);
            if (!parsed) return std::unexpected(json_error(std::move(parsed.error())));
            old_recap = std::move(*parsed);
        }
        auto languages = LanguagePair::parse(languages_text);
        if (!languages) return std::unexpected(json_error(std::move(languages.error())));
        // The label for the user's own entries follows the user's language in the meeting's pair.
        const std::string_view own_label = languages->mine == Language::Zh ? "我" : "Me";
        std::vector<SpeakerEntry> speakers;
        {
            // Held just for the query; the name matching and recap building after it run unlocked.
            std::lock_guard lock(impl_->mutex);
            QX_LET(s, meeting_speakers(impl_->conn, meeting_id));
            speakers = std::move(s);
        }
        const SpeakerNames names = speaker_names(speakers, *new_summary);
        const MeetingRecap recap = recap_from_summary(*new_summary, own_label, names, old_recap);
        const std::string summary_text = json::dump(*new_summary);  // members in ascending key order
        const std::string recap_text = recap.to_json();

        std::lock_guard lock(impl_->mutex);
        // Summary, recap, state and error change in one statement, so no reader sees a new summary
        // beside an old recap. The guard uses IS for the recap because it may be NULL: with "=", a
        // meeting that had no recap would match no row and could not get its first one.
        QX_LET(st, impl_->conn.prepare("UPDATE meetings SET summary = ?2, recap = ?3, summary_state = ?4,"
                                       " summary_error = ?5 WHERE id = ?1 AND summary_state = ?6 AND recap IS ?7"));
        st.bind(1, meeting_id);
        st.bind(2, std::string_view(summary_text));
        st.bind(3, std::string_view(recap_text));
        st.bind(4, std::string_view(state));
        st.bind(5, error);
        st.bind(6, std::string_view(old_state));
        st.bind(7, old_recap_text);
        QX_TRY(st.run());
        if (impl_->conn.changes() > 0) return Outcome::changed;
        // Why nothing was written: a state set meanwhile wins; a recap changed under
        // an unchanged state is worth one more try.
        QX_LET(check, impl_->conn.prepare("SELECT summary_state = ?2 FROM meetings WHERE id = ?1"));
        check.bind(1, meeting_id);
        check.bind(2, std::string_view(old_state));
        QX_LET(found, check.step());
        if (!found) return Outcome::unchanged;
        QX_LET(same_state, check.int64(0));
        return same_state != 0 ? Outcome::recap_moved : Outcome::unchanged;
    };

    // Example: the first attempt reads recap A, the user ticks an item and recap B is stored, so
    // the update matches no row and yields recap_moved. The second attempt starts from a fresh
    // read and builds on B, keeping the tick. If the recap moves again, the result is false and
    // there is no third attempt.
    QX_LET(first, attempt());
    if (first != Outcome::recap_moved) return first == Outcome::changed;
    QX_LET(second, attempt());
    return second == Outcome::changed;
}

// --- meeting detail -------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const GlossaryHitCount& v) {
    j = nlohmann::ordered_json::object();
    j["termId"] = v.term_id;
    j["source"] = v.source;
    j["target"] = v.target;
    j["count"] = v.count;
}

void to_json(nlohmann::ordered_json& j, const MeetingDetail& v) {
    j = nlohmann::ordered_json::object();
    j["summary"] = v.summary;
    if (v.recap) {
        j["recap"] = *v.recap;
    } else {
        j["recap"] = nullptr;
    }
    // The reference must be used up before another key is added: ordered_json keeps its members in
    // a vector, and an insertion may move them. The speakers list below follows the same order.
    auto& hits = j["glossaryHits"] = nlohmann::ordered_json::array();
    for (const auto& h : v.glossary_hits) hits.push_back(h);
    auto& speakers = j["speakers"] = nlohmann::ordered_json::array();
    for (const auto& s : v.speakers) speakers.push_back(s);
    j["segmentCount"] = v.segment_count;
    if (v.ai_summary) {
        j["aiSummary"] = *v.ai_summary;
    } else {
        j["aiSummary"] = nullptr;
    }
}

// Collects what the detail page needs, in order: the row, the segment count, the speakers, the
// summary view and then the glossary hits. The view is built from the recap and speakers already
// placed in detail, so it has to come after them.
StoreResult<MeetingDetail> Store::meeting_detail(std::string_view meeting_id) {
    MeetingDetail detail;
    {
        // 1-5 under the first hold of the lock.
        std::lock_guard lock(impl_->mutex);
        auto& conn = impl_->conn;
        std::optional<std::string> summary_text;
        {
            // The readers below depend on column positions: recap is 7, the sync state columns
            // start at 8 and summary is 11. Adding a column means adjusting the 8 and the 11.
            QX_LET(st, conn.prepare(fmt::format(
                           "SELECT id, {}, app_name, started_at, duration_ms, languages, speaker_count, recap, {},"
                           " summary FROM meetings WHERE id = ?1",
                           sql::kDisplayedTitle, sql::kSyncStateColumns)));
            st.bind(1, meeting_id);
            QX_LET(row, st.step());
            if (!row) return std::unexpected(meeting_not_found(meeting_id));
            // Also hands over detail.recap to be filled from the same row.
            QX_LET(item, read_list_item(st, 8, &detail.recap));
            QX_LET(summary, st.opt_text(11));
            detail.summary = std::move(item);
            summary_text = std::move(summary);
        }
        {
            QX_LET(st, conn.prepare(fmt::format("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1 AND {}",
                                                sql::kFinalOnly)));
            st.bind(1, meeting_id);
            QX_LET(row, st.step());
            if (!row) return std::unexpected(StoreError::sqlite(0, "Query returned no rows"));
            QX_LET(count, read_u32(st, 0));
            detail.segment_count = count;
        }
        QX_LET(speakers, meeting_speakers(conn, meeting_id));
        detail.speakers = std::move(speakers);
        // Without a stored summary, ai_summary stays empty and is written as null.
        if (summary_text) {
            auto doc = json::parse(*summary_text);
            if (!doc) return std::unexpected(json_error(std::move(doc.error())));
            QX_LET(lines, line_map(conn, meeting_id, *doc));
            detail.ai_summary = build_summary_view(*doc, detail.speakers, detail.recap, lines);
        }
    }

    // Glossary hits of every stored segment, under a second hold of the lock.
    std::map<std::string, std::uint32_t, std::less<>> counts;
    {
        std::lock_guard lock(impl_->mutex);
        // A segment with no glossaryHits array gives NULL or 0 here and is skipped, so the parser
        // sees non-empty arrays.
        QX_LET(st, impl_->conn.prepare("SELECT json_extract(data, '$.glossaryHits') FROM segments"
                                       " WHERE meeting_id = ?1 AND json_array_length(data, '$.glossaryHits') > 0"));
        st.bind(1, meeting_id);
        while (true) {
            QX_LET(row, st.step());
            if (!row) break;
            QX_LET(text, st.text_view(0));
            auto hits = parse_glossary_hits(text);
            if (!hits) return std::unexpected(json_error(std::move(hits.error())));
            // A new key starts at 0. Segments with hits [a, b] and [a] end as a = 2 and b = 1.
            for (const auto& h : *hits) ++counts[h.term_id];
        }
    }

    // The counted terms still in the glossary, most hits first (stable).
    if (!counts.empty()) {
        std::set<std::string, std::less<>> ids;
        for (const auto& [id, n] : counts) ids.insert(id);
        // Called after the lock's block has ended. Terms no longer in the glossary do not come
        // back, which drops their counts.
        QX_LET(terms, terms_by_ids(ids));
        for (auto& t : terms) {
            // The lookup is unchecked, so it relies on getting back only terms whose ids were
            // asked for.
            const std::uint32_t n = counts.find(t.id)->second;
            // A term without a target shows its source text in both places.
            detail.glossary_hits.push_back(
                GlossaryHitCount{t.id, t.source, t.target.value_or(t.source), n});
        }
        // Terms with equal counts keep the order in which terms_by_ids returned them.
        std::stable_sort(detail.glossary_hits.begin(), detail.glossary_hits.end(),
                         [](const GlossaryHitCount& a, const GlossaryHitCount& b) { return a.count > b.count; });
    }
    return detail;
}

}  // namespace qx::store
