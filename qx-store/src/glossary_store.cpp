/*
 * Stores the glossary's terms and reads them back, filters them, counts their hits and imports
 * them in bulk. Both ways of writing a term pass through the same check and the same parameter
 * binding, and both ways of reading terms share one column list and one row reader, so these pairs
 * must change together. The database methods hold the store's mutex while they use the connection.
 * The bulk import and the hit counts each run in one transaction, but a failure keeps the earlier
 * terms in the import and undoes everything in the hit counts. A separate helper drops blank rows
 * from parsed tables.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/unicode.hpp"
#include "qx/uuid.hpp"
#include "sql_fragments.hpp"
#include "store_impl.hpp"

namespace qx::store {

namespace {

// Columns are read by position, so the indexes must follow the order of the SELECT list in
// kTermColumns. One unknown word or unexpected column type fails the whole term, and the callers
// then return that error instead of a partial list.
StoreResult<GlossaryTerm> read_term(const db::Statement& st) {
    GlossaryTerm t;
    QX_LET(id, st.text(0));
    QX_LET(source, st.text(1));
    QX_LET(target, st.opt_text(2));
    // These four are views into the current row and end with the next step, so they are parsed
    // before this function returns.
    QX_LET(mode, st.text_view(3));
    QX_LET(scope, st.text_view(4));
    QX_LET(source_lang, st.text_view(5));
    QX_LET(target_lang, st.text_view(6));
    QX_LET(hit_count, st.int64(7));
    QX_LET(last_hit, st.opt_int64(8));
    QX_LET(created_at, st.int64(9));
    auto m = parse_glossary_mode(mode);
    if (!m) return std::unexpected(json_error(fmt::format("unknown variant `{}`, expected one of `translate`, `keepOriginal`", mode)));
    auto s = parse_glossary_scope(scope);
    if (!s) return std::unexpected(json_error(fmt::format("unknown variant `{}`, expected one of `team`, `personal`", scope)));
    auto sl = parse_language(source_lang);
    if (!sl) return std::unexpected(json_error(fmt::format("unknown variant `{}`, expected a language code", source_lang)));
    auto tl = parse_language(target_lang);
    if (!tl) return std::unexpected(json_error(fmt::format("unknown variant `{}`, expected a language code", target_lang)));
    t.id = std::move(id);
    t.source = std::move(source);
    t.target = std::move(target);
    t.mode = *m;
    t.scope = *s;
    t.source_lang = *sl;
    t.target_lang = *tl;
    t.hit_count = hit_count;
    t.last_hit = last_hit;
    t.created_at = created_at;
    return t;
}

// The columns of a term as listed, for every query that reads whole terms.
constexpr const char* kTermColumns =
    "SELECT id, source, target, mode, scope, source_lang, target_lang, hit_count, last_hit, created_at FROM glossary";

// A term input as stored: its trimmed source and, for translate, its trimmed target.
struct CheckedTerm {
    // Points into the input's own string, so the input must outlive this value.
    std::string_view source;
    // Empty for a term that keeps its original, and then stored as NULL.
    std::optional<std::string> target;
};

// A target given together with KeepOriginal is ignored, not refused. For example, source "  API "
// with that mode and target "x" gives source "API" and no target. In the other case a missing
// target and a blank one are the same error.
StoreResult<CheckedTerm> check_term(const GlossaryTermInput& input) {
    const std::string_view source = unicode::trim(input.source);
    if (source.empty()) return std::unexpected(StoreError::invalid("glossary source is empty"));
    std::optional<std::string> target;
    if (input.mode != GlossaryMode::KeepOriginal) {
        const std::string_view t = input.target ? unicode::trim(*input.target) : std::string_view{};
        if (t.empty()) return std::unexpected(StoreError::invalid("glossary target is empty"));
        target = std::string(t);
    }
    return CheckedTerm{source, std::move(target)};
}

// Binds a term's row to the insert statements' parameters ?1 to ?8 (id, source, target,
// mode, scope, the two languages, creation time).
void bind_term(db::Statement& st, std::string_view id, const CheckedTerm& term, const GlossaryTermInput& input,
               std::int64_t created_at) {
    st.bind(1, id);
    st.bind(2, term.source);
    st.bind(3, term.target);
    st.bind(4, glossary_mode_word(input.mode));
    st.bind(5, glossary_scope_word(input.scope));
    st.bind(6, *language_code(input.source_lang));
    st.bind(7, *language_code(input.target_lang));
    st.bind(8, created_at);
}

}  // namespace

StoreResult<std::vector<GlossaryTerm>> Store::list_glossary(const GlossaryQuery& query) {
    // The needle: trimmed and fully lower-cased; blank means no text filter.
    std::optional<std::string> needle;
    if (query.search) {
        std::string lowered = unicode::to_lower(unicode::trim(*query.search));
        if (!lowered.empty()) needle = std::move(lowered);
    }

    std::lock_guard lock(impl_->mutex);
    // The filters run in code on every row, so an unreadable term fails the listing even if a
    // filter would have left it out.
    QX_LET(st, impl_->conn.prepare(std::string(kTermColumns) + " ORDER BY hit_count DESC, source COLLATE NOCASE"));
    std::vector<GlossaryTerm> out;
    while (true) {
        QX_LET(row, st.step());
        if (!row) break;
        QX_LET(term, read_term(st));
        if (query.scope && *query.scope != term.scope) continue;
        if (query.source_lang && *query.source_lang != term.source_lang) continue;
        if (query.target_lang && *query.target_lang != term.target_lang) continue;
        if (needle) {
            // Source and target joined by one space, so a needle may span both.
            std::string hay = unicode::to_lower(term.source);
            // Source "API" with target "Schnittstelle" becomes "api schnittstelle", which the
            // needle "api sch" matches.
            hay.push_back(' ');
            if (term.target) hay += unicode::to_lower(*term.target);
            if (hay.find(*needle) == std::string::npos) continue;
        }
        out.push_back(std::move(term));
    }
    return out;
}

// Inserts the term, or updates the one with the same id, and returns it as read back from the
// table. An update leaves the creation time and the hit columns alone, as the SET list omits them.
// Only a conflict on the id is absorbed, so clashing with another term on the unique key the
// import uses comes back as an error.
StoreResult<GlossaryTerm> Store::upsert_glossary_term(const GlossaryTermInput& input) {
    QX_LET(checked, check_term(input));
    const std::string id = input.id ? *input.id : Uuid::v4().to_string();
    const std::int64_t created_at = impl_->now_ms();
    {
        // The block ends the lock before terms_by_ids, which takes the same mutex. Another thread
        // may delete the term in between, which gives the not-found error below.
        std::lock_guard lock(impl_->mutex);
        QX_LET(st, impl_->conn.prepare(
                       "INSERT INTO glossary(id, source, target, mode, scope, source_lang, target_lang, created_at)\n"
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
                       "ON CONFLICT(id) DO UPDATE SET source = excluded.source, target = excluded.target,\n"
                       "mode = excluded.mode, scope = excluded.scope,\n"
                       "source_lang = excluded.source_lang, target_lang = excluded.target_lang"));
        bind_term(st, id, checked, input, created_at);
        QX_TRY(st.run());
    }
    QX_LET(terms, terms_by_ids({id}));
    if (terms.empty()) return std::unexpected(StoreError::not_found(fmt::format("glossary term {}", id)));
    return std::move(terms.front());
}

// Writes the inputs in order and stops at the first failure. An id in an input is ignored, and a
// term matched by its key keeps its stored id, creation time and hits. The count is of inputs
// written, not rows: "API" followed by "api" with the same languages and scope counts 2 but leaves
// one row, spelled "api".
GlossaryImport Store::import_glossary_terms(std::span<const GlossaryTermInput> inputs) {
    const std::int64_t created_at = impl_->now_ms();
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    auto tx = db::Transaction::begin(conn);
    if (!tx) return {.error = std::move(tx.error())};
    std::size_t written = 0;
    // At a failure the terms before it are kept, as if each had been stored alone (none
    // when their commit fails too).
    auto keep_earlier = [&](StoreError error) {
        // The commit runs first and decides the count. If SQLite has already rolled the
        // transaction back, the commit fails and 0 is reported.
        return GlossaryImport{.stored = tx->commit() ? written : 0, .error = std::move(error)};
    };
    // Each term found by its key through the unique index.
    for (const GlossaryTermInput& input : inputs) {
        auto checked = check_term(input);
        if (!checked) return keep_earlier(std::move(checked.error()));
        auto prepared = conn.prepare(
            "INSERT INTO glossary(id, source, target, mode, scope, source_lang, target_lang, created_at)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
            "ON CONFLICT(source COLLATE NOCASE, source_lang, target_lang, scope) DO UPDATE SET\n"
            "source = excluded.source, target = excluded.target, mode = excluded.mode");
        if (!prepared) return keep_earlier(std::move(prepared.error()));
        auto& st = *prepared;
        // Used only if the row is inserted, since the conflict update does not touch the id.
        const std::string id = Uuid::v4().to_string();
        bind_term(st, id, *checked, input, created_at);
        if (auto ran = st.run(); !ran) return keep_earlier(std::move(ran.error()));
        ++written;
    }
    if (auto committed = tx->commit(); !committed) return {.error = std::move(committed.error())};
    return {.stored = written};
}

StoreResult<void> Store::delete_glossary_term(std::string_view id) {
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare("DELETE FROM glossary WHERE id = ?1"));
    st.bind(1, id);
    QX_TRY(st.run());
    // The count belongs to the connection's last write, so it is read while the mutex is still
    // held.
    if (impl_->conn.changes() == 0) return std::unexpected(StoreError::not_found(fmt::format("glossary term {}", id)));
    return {};
}

// Returns the terms in listing order, not in the order of the ids. Ids without a term are passed
// over, so the result can be shorter than the set.
StoreResult<std::vector<GlossaryTerm>> Store::terms_by_ids(const std::set<std::string, std::less<>>& ids) {
    if (ids.empty()) return std::vector<GlossaryTerm>{};
    // The ids as one JSON array, looked up through the primary key.
    const std::string wanted = json::dump(nlohmann::json(ids));
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare(std::string(kTermColumns) +
                                   " WHERE id IN (SELECT value FROM json_each(?1))"
                                   " ORDER BY hit_count DESC, source COLLATE NOCASE"));
    // The explicit view is needed because a std::string converts equally well to the optional
    // overload of bind, which would make the call ambiguous.
    st.bind(1, std::string_view(wanted));
    std::vector<GlossaryTerm> out;
    while (true) {
        QX_LET(row, st.step());
        if (!row) break;
        QX_LET(term, read_term(st));
        out.push_back(std::move(term));
    }
    return out;
}

// An id listed twice is counted twice, and one without a term changes nothing and is no error.
StoreResult<void> Store::add_glossary_hits(const std::vector<std::pair<std::string, std::int64_t>>& hits,
                                           std::int64_t at_unix_ms) {
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->conn;
    QX_LET(tx, db::Transaction::begin(conn));
    for (const auto& [id, count] : hits) {
        // A count at the top of its column stays there (a sum past it would be stored as
        // a REAL, which the term's reader refuses).
        QX_LET(st, conn.prepare("UPDATE glossary SET hit_count = CASE WHEN hit_count > " QX_LARGEST_INTEGER " - ?2"
                                " THEN " QX_LARGEST_INTEGER " ELSE hit_count + ?2 END, last_hit = ?3 WHERE id = ?1"));
        st.bind(1, std::string_view(id));
        st.bind(2, count);
        st.bind(3, at_unix_ms);
        // Leaving here destroys the uncommitted transaction, which rolls back the hits already
        // added in this call.
        QX_TRY(st.run());
    }
    return tx.commit();
}

void drop_blank_rows(std::vector<std::vector<std::string>>& rows) {
    std::erase_if(rows, [](const std::vector<std::string>& row) {
        // Only a row with exactly one blank field goes, which is what an empty line parses to. A
        // row of two empty fields stays, and so does a row without fields.
        return row.size() == 1 && unicode::trim(row.front()).empty();
    });
}

}  // namespace qx::store
