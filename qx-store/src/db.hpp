#pragma once

// A thin RAII layer over the SQLite C API, private to qx_store.
//
// A `Connection` owns the sqlite3 handle and a cache of prepared statements keyed by
// their SQL text; `prepare` hands out a `Statement` that resets itself and clears its
// bindings when it goes away, so a cached statement is always clean for its next use.
// Every value goes in as a bound parameter. Nothing here locks: the `Store` holds its
// one mutex around every use of the connection.
//
//     auto st = conn.prepare("SELECT data FROM segments WHERE meeting_id = ?1");
//     if (!st) return std::unexpected(st.error());
//     st->bind(1, meeting_id);
//     while (true) {
//         auto row = st->step();            // true: a row is ready
//         if (!row) return std::unexpected(row.error());
//         if (!*row) break;
//         auto text = st->text(0);
//     }

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qx/store/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qx::store::db {

template <class T>
using Result = std::expected<T, StoreError>;

class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement();
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Bind parameter `index` (from 1). Binding errors are kept and reported by step().
    void bind(int index, std::string_view text);
    void bind(int index, std::int64_t value);
    void bind(int index, std::nullptr_t);
    void bind(int index, const std::optional<std::string>& text);
    void bind(int index, const std::optional<std::int64_t>& value);

    // Runs the statement one step: true when a row is ready, false when done.
    [[nodiscard]] Result<bool> step();
    // Runs the statement to its end (for statements without rows).
    [[nodiscard]] Result<void> run();

    // Column readers for the current row. A column of another type than the one asked
    // for is an error (NULL only for the optional readers).
    [[nodiscard]] Result<std::int64_t> int64(int col) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64(int col) const;
    [[nodiscard]] Result<std::string> text(int col) const;
    [[nodiscard]] Result<std::optional<std::string>> opt_text(int col) const;
    // The text of a column without copying; valid until the next step. Error unless TEXT.
    [[nodiscard]] Result<std::string_view> text_view(int col) const;
    // Whether the column is NULL.
    [[nodiscard]] bool is_null(int col) const;

private:
    [[nodiscard]] StoreError column_type_error(int col, const char* wanted) const;

    sqlite3_stmt* stmt_;
    int bind_error_ = 0;
};

class Connection {
public:
    // Opens (creating) the database file read-write with URI names, extended result
    // codes, no SQLite mutex (the store serialises) and the given busy timeout.
    [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int busy_timeout_ms);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a batch of statements without parameters.
    [[nodiscard]] Result<void> execute_batch(const char* sql);
    // A statement from the cache (prepared on first use).
    [[nodiscard]] Result<Statement> prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    [[nodiscard]] std::int64_t changes() const;
    // Whether a transaction is open.
    [[nodiscard]] bool in_transaction() const;
    // Whether SQLite opened the file read-only (it does so quietly for a file that this
    // user may read but not write).
    [[nodiscard]] bool read_only() const;

    // Calls `handler(context)` every `instructions` virtual machine steps of a running
    // statement (a non-zero return interrupts it); a null handler: no more calls.
    void set_progress_handler(int instructions, int (*handler)(void*), void* context);

    // The error of the last failed call on this connection.
    [[nodiscard]] StoreError last_error() const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}

    static constexpr std::size_t kCacheCapacity = 64;

    sqlite3* db_;
    // Cached statements, most recently used first; `index_` maps SQL text into it.
    std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index_;
};

// A write transaction: BEGIN IMMEDIATE on creation, COMMIT by commit(), ROLLBACK when
// it goes away uncommitted. Taking the write lock at the start means that another
// connection's write (another process on the same file) is waited for within the busy
// timeout; a deferred transaction that has read first would be refused at once when it
// comes to write.
class Transaction {
public:
    [[nodiscard]] static Result<Transaction> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    [[nodiscard]] Result<void> commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

}  // namespace qx::store::db
