/*
 * Wraps an SQLite handle, its cached prepared statements and its write transactions, turning
 * failing result codes into StoreError values. A Connection opens the file, owns the handle and
 * keeps compiled statements in a list ordered by recent use. Preparing SQL lends one of these to a
 * Statement, which binds values, steps through rows and reads typed columns, then resets the
 * compiled statement without finalizing it. A Transaction runs BEGIN, COMMIT and ROLLBACK through
 * the same cache, so it must not outlive its Connection, and neither may a Statement.
 */
#include "db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace qx::store::db {

namespace {

// Without a handle the text comes from the result code alone. With one, the message describes the
// handle's most recent call, so this must run before another SQLite call replaces it.
StoreError error_of(sqlite3* db, int rc) {
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return StoreError::sqlite(rc, msg != nullptr ? msg : sqlite3_errstr(rc));
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

// --- Statement --------------------------------------------------------------------

Statement::~Statement() {
    // A moved-from statement holds null and has nothing to give back. Both calls are needed,
    // because a reset ends an unfinished read but leaves the bound values in place.
    if (stmt_ != nullptr) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

void Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go once this
    // returns. The first bind error is kept and later ones are dropped, so step() reports the
    // original cause.
    const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

void Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

void Statement::bind(int index, std::nullptr_t) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

void Statement::bind(int index, const std::optional<std::string>& text) {
    if (text) {
        bind(index, std::string_view(*text));
    } else {
        bind(index, nullptr);
    }
}

void Statement::bind(int index, const std::optional<std::int64_t>& value) {
    if (value) {
        bind(index, *value);
    } else {
        bind(index, nullptr);
    }
}

Result<bool> Statement::step() {
    // A statement with a failed binding never runs, as the parameter would otherwise keep an
    // earlier value or count as NULL.
    if (bind_error_ != 0) {
        return std::unexpected(StoreError::sqlite(bind_error_, sqlite3_errstr(bind_error_)));
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::run() {
    while (true) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

StoreError Statement::column_type_error(int col, const char* wanted) const {
    return StoreError::sqlite(
        0, fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                       type_name(sqlite3_column_type(stmt_, col)), col, sqlite3_column_name(stmt_, col), wanted));
}

Result<std::int64_t> Statement::int64(int col) const {
    // SQLite would convert silently, reading the text "12abc" as 12. Checking the stored type
    // first makes such a column an error instead.
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(column_type_error(col, "Integer"));
    return sqlite3_column_int64(stmt_, col);
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto v = int64(col);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<std::int64_t>{*v};
}

Result<std::string_view> Statement::text_view(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_type_error(col, "Text"));
    // The text is fetched before its length, so that the byte count describes the UTF-8 form the
    // pointer refers to.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

Result<std::string> Statement::text(int col) const {
    auto v = text_view(col);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::string(*v);
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
    auto v = text_view(col);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<std::string>{std::string(*v)};
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// --- Connection -------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still yield a handle. Its message is copied out before the handle is
        // closed, since closing releases it.
        auto err = error_of(db, rc);
        sqlite3_close(db);
        return std::unexpected(std::move(err));
    }
    // From here the Connection owns the handle, so the early return below closes it too.
    Connection conn(db);
    sqlite3_extended_result_codes(db, 1);
    if (const int brc = sqlite3_busy_timeout(db, busy_timeout_ms); brc != SQLITE_OK) {
        return std::unexpected(error_of(db, brc));
    }
    return conn;
}

// Moving a std::list keeps its nodes where they are, so the moved index's iterators and its string
// views into the nodes stay valid. The source is emptied so that its destructor neither finalizes
// the statements nor closes the handle.
Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), lru_(std::move(other.lru_)), index_(std::move(other.index_)) {
    other.db_ = nullptr;
    other.lru_.clear();
    other.index_.clear();
}

Connection::~Connection() {
    // Statements go first, because sqlite3_close refuses a handle that still has unfinalized ones.
    for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
    if (db_ != nullptr) sqlite3_close(db_);
}

void Connection::set_progress_handler(int instructions, int (*handler)(void*), void* context) {
    sqlite3_progress_handler(db_, instructions, handler, context);
}

Result<void> Connection::execute_batch(const char* sql) {
    char* errmsg = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &errmsg);
    if (rc != SQLITE_OK) {
        // The message is SQLite's allocation, so it is copied before being freed.
        std::string msg = errmsg != nullptr ? errmsg : sqlite3_errstr(rc);
        sqlite3_free(errmsg);
        return std::unexpected(StoreError::sqlite(sqlite3_extended_errcode(db_), std::move(msg)));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
        // Splicing relinks the node at the front without invalidating the iterator held in the
        // index. Every caller with this SQL text gets the same compiled statement, so two
        // Statements for one text must not be in use together.
        lru_.splice(lru_.begin(), lru_, it->second);
        return Statement(it->second->second);
    }
    sqlite3_stmt* stmt = nullptr;
    // No tail pointer is passed, so only the first statement in the text is compiled. Blank or
    // comment-only text succeeds with a null statement, which is rejected below.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    if (stmt == nullptr) return std::unexpected(StoreError::sqlite(0, "empty statement"));
    if (lru_.size() >= kCacheCapacity) {
        // With 64 entries held, a 65th text evicts the one unused longest. Its index entry is
        // erased first, because that key is a view into the string pop_back destroys.
        auto& [old_sql, old_stmt] = lru_.back();
        index_.erase(old_sql);
        sqlite3_finalize(old_stmt);
        lru_.pop_back();
    }
    lru_.emplace_front(std::string(sql), stmt);
    // The key views the string stored in the list node, not the caller's text, which may be gone
    // by the next lookup.
    index_.emplace(lru_.front().first, lru_.begin());
    return Statement(stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

StoreError Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

// --- Transaction ------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
    auto st = conn.prepare("BEGIN IMMEDIATE");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
    return Transaction(conn);
}

Transaction::~Transaction() {
    // Some SQLite errors roll the transaction back by themselves, and a ROLLBACK would then fail,
    // so the connection is asked first.
    if (conn_ != nullptr && conn_->in_transaction()) {
        if (auto st = conn_->prepare("ROLLBACK")) (void)st->run();
    }
}

Result<void> Transaction::commit() {
    auto st = conn_->prepare("COMMIT");
    if (!st) return std::unexpected(std::move(st.error()));
    auto r = st->run();
    // Letting go of the connection only on success leaves a failed commit to be rolled back by the
    // destructor. After a success, commit() must not be called again.
    if (r) conn_ = nullptr;
    return r;
}

}  // namespace qx::store::db
