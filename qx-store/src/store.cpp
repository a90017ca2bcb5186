#include "qx/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "qx/log.hpp"
#include "db.hpp"
#include "qx/private_folder.hpp"
#include "schema.hpp"
#include "store_impl.hpp"

namespace qx::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kLogTarget = "qx_store::open";

StoreResult<std::int64_t> read_user_version(db::Connection& conn) {
    QX_LET(st, conn.prepare("PRAGMA user_version"));
    QX_LET(row, st.step());
    if (!row) return std::unexpected(StoreError::sqlite(0, "Query returned no rows"));
    return st.int64(0);
}

// Puts the file in write-ahead mode. The switch takes the file's exclusive lock, and
// SQLite answers it SQLITE_BUSY at once, without waiting out the busy timeout, while
// another process opening the same new file holds a lock; it is tried again within the
// same bound.
StoreResult<void> switch_to_wal(db::Connection& conn) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto r = conn.execute_batch("PRAGMA journal_mode = WAL;");
        if (r || (r.error().sqlite_code() & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            return r;
        }
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK;");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs the steps the file has not seen. Each step's statements and its new version
// number are one transaction, so the version never lags behind (or runs ahead of)
// the schema, whatever moment the process stops at. The version is read inside that
// transaction, after its write lock is taken: another process opening the same new
// file at the same moment may have applied the step meanwhile. (A file already at
// this version needs no lock: nothing lowers the version.)
StoreResult<void> migrate(db::Connection& conn) {
    const auto rollback = [&conn] {
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK;");
    };
    QX_LET(version, read_user_version(conn));
    while (version < kSchemaVersion) {
        QX_TRY(conn.execute_batch("BEGIN IMMEDIATE;"));
        auto read = read_user_version(conn);
        if (!read) {
            rollback();
            return std::unexpected(std::move(read.error()));
        }
        version = *read;
        if (version >= kSchemaVersion) {
            rollback();  // applied by another process meanwhile
            break;
        }
        const std::int64_t k = version <= 0 ? 1 : version + 1;
        const std::string batch = fmt::format("{}\nPRAGMA user_version = {};\nCOMMIT;",
                                              schema::kSteps[static_cast<std::size_t>(k - 1)], k);
        if (auto r = conn.execute_batch(batch.c_str()); !r) {
            rollback();
            return r;
        }
    }
    // The read indexes, on a schema this version knows (a newer one is left as it is).
    // They only speed reads up: one that cannot be built now (a full disk) leaves the
    // file usable without it, and a later open tries again.
    if (version <= kSchemaVersion) {
        if (auto r = conn.execute_batch(schema::kOpenIndexes); !r) {
            if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK;");
            log::warn(kLogTarget, "read index not built", {{"error", log::Display{r.error().message()}}});
        }
    }
    return {};
}

// Tells an open's progress from inside the statements it runs.
class ProgressTicks {
public:
    ProgressTicks(db::Connection& conn, const OpenProgress& progress) : conn_(conn), progress_(progress) {
        if (progress_.tick) conn_.set_progress_handler(kInstructions, &ProgressTicks::on_step, this);
    }
    ~ProgressTicks() {
        if (progress_.tick) conn_.set_progress_handler(0, nullptr, nullptr);
    }
    ProgressTicks(const ProgressTicks&) = delete;
    ProgressTicks& operator=(const ProgressTicks&) = delete;

private:
    // Often enough that a clock read between calls stays cheap and the ticks stay on time.
    static constexpr int kInstructions = 10'000;

    static int on_step(void* self) {
        auto& ticks = *static_cast<ProgressTicks*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (now - ticks.last_ >= ticks.progress_.every) {
            ticks.last_ = now;
            ticks.progress_.tick();
        }
        return 0;
    }

    db::Connection& conn_;
    const OpenProgress& progress_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

StoreResult<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path, const Clock& clock,
                                                const OpenProgress& progress) {
    // The folder that holds the file.
    // The transcripts are the user's alone: the folders and the file (whose mode the
    // journal files take) are made for the user only.
    if (const auto dir = path.parent_path(); !dir.empty()) {
        if (const auto ec = create_private_directories(dir)) return std::unexpected(StoreError::io(ec.message()));
    }
    // Also a file (and the journal files of a run that did not end cleanly) that an
    // earlier version left readable by everyone.
    std::error_code write_error;
    if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    } else {
        write_error = std::error_code(errno, std::system_category());
    }
    for (const char* journal : {"-wal", "-shm"}) (void)::chmod((path.string() + journal).c_str(), 0600);
    // The connection.
    QX_LET(conn, db::Connection::open(path, kBusyTimeoutMs));
    // SQLite opens a file this user may read but not write read-only, without a word;
    // every write would then fail. Such a database stops the start instead.
    const auto cannot_write = [](const std::string& why) {
        return StoreError::io(fmt::format("cannot write the database file: {}", why));
    };
    if (conn.read_only()) {
        return std::unexpected(cannot_write(write_error ? write_error.message() : "read-only"));
    }
    // The same for a file SQLite may write but whose journal it may not: a folder this
    // user cannot create the journal files in, or journal files another user left
    // behind. Taking the write lock (and writing nothing) shows it; a lock another
    // process holds past the busy timeout is no sign of either and is let pass.
    const auto refused = [&](StoreResult<void> r) -> StoreResult<void> {
        if (r || (r.error().sqlite_code() & 0xFF) != SQLITE_READONLY) return r;
        return std::unexpected(cannot_write(r.error().detail()));
    };
    // Write-ahead journal, then foreign keys (the segments cascade needs them).
    QX_TRY(refused(switch_to_wal(conn)));
    QX_TRY(conn.execute_batch("PRAGMA foreign_keys = ON;"));
    if (auto probe = refused(conn.execute_batch("BEGIN IMMEDIATE; COMMIT;")); !probe) {
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK;");
        if (probe.error().kind() == StoreError::Kind::Io) return std::unexpected(std::move(probe.error()));
    }
    // Bring the schema up to date.
    {
        const ProgressTicks ticks(conn, progress);
        QX_TRY(migrate(conn));
    }
    return std::shared_ptr<Store>(new Store(std::make_unique<Impl>(std::move(conn), clock)));
}

}  // namespace qx::store
