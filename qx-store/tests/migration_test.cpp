#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/store/store.hpp"
#include "qx/testing/log_capture.hpp"
#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

// The schema as the first release wrote it (version 1).
constexpr const char* kVersion1 = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, app_name TEXT NOT NULL,
  started_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, languages TEXT NOT NULL,
  speaker_count INTEGER NOT NULL, recap TEXT);
CREATE INDEX meetings_started_at ON meetings(started_at DESC);
CREATE TABLE segments (meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL, data TEXT NOT NULL, PRIMARY KEY (meeting_id, seq));
CREATE TABLE glossary (id TEXT PRIMARY KEY, source TEXT NOT NULL, target TEXT, mode TEXT NOT NULL,
  scope TEXT NOT NULL, source_lang TEXT NOT NULL, target_lang TEXT NOT NULL,
  hit_count INTEGER NOT NULL DEFAULT 0, last_hit INTEGER, created_at INTEGER NOT NULL);
CREATE UNIQUE INDEX glossary_unique_source ON glossary(source COLLATE NOCASE, source_lang, target_lang, scope);
)sql";

// Run after kVersion1, this gives a version 2 file. It stands for files that already exist, so a
// later schema change belongs in a new step and not in this text. The defaults decide what old
// rows become: meetings count as ended, and segments have ver equal to synced_ver, which keeps
// them out of segments_pending.
constexpr const char* kVersion2Additions = R"sql(
ALTER TABLE meetings ADD COLUMN status TEXT NOT NULL DEFAULT 'ended';
ALTER TABLE meetings ADD COLUMN ended_at INTEGER;
ALTER TABLE meetings ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN account_id TEXT;
ALTER TABLE meetings ADD COLUMN header_ver INTEGER NOT NULL DEFAULT 1;
ALTER TABLE meetings ADD COLUMN header_synced_ver INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN summary_state TEXT NOT NULL DEFAULT 'none';
ALTER TABLE meetings ADD COLUMN summary TEXT;
CREATE INDEX meetings_account ON meetings(account_id, started_at) WHERE account_id IS NOT NULL;
CREATE INDEX meetings_live ON meetings(status) WHERE status = 'live';
ALTER TABLE segments ADD COLUMN segment_id TEXT;
ALTER TABLE segments ADD COLUMN ver INTEGER NOT NULL DEFAULT 1;
ALTER TABLE segments ADD COLUMN synced_ver INTEGER NOT NULL DEFAULT 1;
CREATE UNIQUE INDEX segments_by_id ON segments(meeting_id, segment_id) WHERE segment_id IS NOT NULL;
CREATE INDEX segments_pending ON segments(meeting_id, seq) WHERE ver > synced_ver;
)sql";

// "name type notnull default pk" for every column of a table, in order.
std::vector<std::string> columns(RawDb& db, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : db.rows("PRAGMA table_info(" + table + ")")) {
        // r[0], the column's position, is left out since the list order already shows it. The last
        // number is the place in the primary key, 0 for none: in segments, meeting_id has 1 and
        // seq has 2. An absent default reads as NULL.
        out.push_back(r[1] + " " + r[2] + " " + r[3] + " " + r[4] + " " + r[5]);
    }
    return out;
}

// Leaves out SQLite's own objects, such as the automatic indexes behind text primary keys. Sorting
// by name makes the result comparable with a fixed list.
std::vector<std::string> names(RawDb& db, const std::string& type) {
    std::vector<std::string> out;
    for (const auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = '" + type +
                                 "' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        out.push_back(r[0]);
    }
    return out;
}

// Compares complete lists, so an added table, column or index has to be entered here, as does a
// raised version. EXPECT is used throughout, so one run reports all the differences.
void expect_current_schema(RawDb& db) {
    EXPECT_EQ(db.integer("PRAGMA user_version"), 3);
    EXPECT_EQ(names(db, "table"), (std::vector<std::string>{"glossary", "meetings", "segments", "settings"}));
    EXPECT_EQ(names(db, "index"),
              (std::vector<std::string>{"glossary_unique_source", "meetings_account", "meetings_live",
                                        "meetings_started_at", "segments_by_id", "segments_by_start", "segments_pending"}));
    EXPECT_TRUE(names(db, "trigger").empty());
    EXPECT_TRUE(names(db, "view").empty());
    // Order counts: columns added by ALTER TABLE go to the end, so status to summary come from
    // step 2, and summary_error and credits_used from step 3. A schema that declared them
    // elsewhere for new files would fail here.
    EXPECT_EQ(columns(db, "meetings"),
              (std::vector<std::string>{
                  "id TEXT 0 NULL 1", "title TEXT 1 NULL 0", "app_name TEXT 1 NULL 0", "started_at INTEGER 1 NULL 0",
                  "duration_ms INTEGER 1 NULL 0", "languages TEXT 1 NULL 0", "speaker_count INTEGER 1 NULL 0",
                  "recap TEXT 0 NULL 0", "status TEXT 1 'ended' 0", "ended_at INTEGER 0 NULL 0",
                  "updated_at INTEGER 1 0 0", "account_id TEXT 0 NULL 0", "header_ver INTEGER 1 1 0",
                  "header_synced_ver INTEGER 1 0 0", "summary_state TEXT 1 'none' 0", "summary TEXT 0 NULL 0",
                  "summary_error TEXT 0 NULL 0", "credits_used INTEGER 0 NULL 0"}));
    EXPECT_EQ(columns(db, "segments"),
              (std::vector<std::string>{"meeting_id TEXT 1 NULL 1", "seq INTEGER 1 NULL 2", "data TEXT 1 NULL 0",
                                        "segment_id TEXT 0 NULL 0", "ver INTEGER 1 1 0",
                                        "synced_ver INTEGER 1 1 0"}));
    EXPECT_EQ(columns(db, "glossary"),
              (std::vector<std::string>{"id TEXT 0 NULL 1", "source TEXT 1 NULL 0", "target TEXT 0 NULL 0",
                                        "mode TEXT 1 NULL 0", "scope TEXT 1 NULL 0", "source_lang TEXT 1 NULL 0",
                                        "target_lang TEXT 1 NULL 0", "hit_count INTEGER 1 0 0",
                                        "last_hit INTEGER 0 NULL 0", "created_at INTEGER 1 NULL 0"}));
    EXPECT_EQ(columns(db, "settings"), (std::vector<std::string>{"key TEXT 0 NULL 1", "value TEXT 1 NULL 0"}));
    // Partial indexes keep their conditions.
    EXPECT_NE(db.value("SELECT sql FROM sqlite_master WHERE name = 'segments_pending'").find("WHERE ver > synced_ver"),
              std::string::npos);
    // WAL mode is recorded in the file, so this separate connection sees what the store set.
    EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
}

// Opens no store by itself, because the tests differ in what must be on disk before the first
// open.
class MigrationTest : public ::testing::Test {
protected:
    // Two folder levels that do not exist at first, so open has to create both unless prepare ran
    // before it.
    std::filesystem::path path() const { return dir_.path() / "data" / "nested" / "qx.db"; }
    StoreResult<std::shared_ptr<Store>> open() { return Store::open(path(), clock_); }
    // The connection is local to this call, so it is gone before the test opens the file through
    // the store.
    void prepare(const std::string& sql) {
        std::filesystem::create_directories(path().parent_path());
        RawDb db(path());
        db.exec(sql);
    }

    qx::testing::TempDir dir_;
    ManualClock clock_;
};

TEST_F(MigrationTest, NewFileGetsTheWholeSchema) {
    auto store = open();  // also creates the missing folders
    ASSERT_TRUE(store.has_value()) << store.error().message();
    RawDb db(path());
    expect_current_schema(db);
}

TEST_F(MigrationTest, TheDatabaseAndItsFoldersAreTheUsersAlone) {
    // Keeps the permission bits and drops the file type that st_mode also carries.
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    // With this mask, folders and files created in the ordinary way would come out as 0755 and
    // 0644, so the stricter modes below have to come from the store. The mask belongs to the whole
    // process; the old one is kept to be put back.
    const mode_t before = ::umask(022);
    {
        auto store = open();
        ASSERT_TRUE(store.has_value()) << store.error().message();
        ASSERT_TRUE((*store)->save_settings(Settings::defaults()).has_value());  // the journal files exist now
        EXPECT_EQ(mode_of(dir_.path() / "data"), 0700U);
        EXPECT_EQ(mode_of(path().parent_path()), 0700U);
        // The empty suffix is the database itself. SQLite gives the -wal and -shm files it creates
        // the mode of the database file.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(mode_of(path().string() + suffix), 0600U) << suffix;
        }
    }
    // A profile an earlier version left readable by everyone, its journal files too (a
    // run that did not end cleanly): opened again, it is the user's alone.
    ::chmod(path().parent_path().c_str(), 0755);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path().string() + suffix;
        // SQLite normally removes the journal files when the last connection closes, as happened
        // at the end of the block above. Empty ones stand in for those left behind by a run that
        // was cut short.
        if (!std::filesystem::exists(file)) std::ofstream{file};
        ::chmod(file.c_str(), 0644);
    }
    auto again = open();
    ::umask(before);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // A write, so that the journal files exist when their modes are read below.
    ASSERT_TRUE((*again)->save_settings(Settings::defaults()).has_value());
    EXPECT_EQ(mode_of(path().parent_path()), 0700U);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(mode_of(path().string() + suffix), 0600U) << suffix;
    }
}

TEST_F(MigrationTest, VersionOneFileGetsStepsTwoAndThree) {
    // The VALUES lists name no columns, so they have to match the version 1 tables exactly: eight
    // values for meetings, three for segments.
    prepare(std::string(kVersion1) +
            "INSERT INTO meetings VALUES ('m1', 't', 'Zoom', 5, 60, '{\"mine\":\"zh\",\"theirs\":\"en\"}', 1, NULL);"
            "INSERT INTO segments VALUES ('m1', 0, '{}');"
            "PRAGMA user_version = 1;");
    ASSERT_TRUE(open().has_value());
    RawDb db(path());
    expect_current_schema(db);
    // The old row takes the column defaults of step 2. header_ver 1 is above header_synced_ver 0,
    // unlike the segment below, whose two versions are equal.
    EXPECT_EQ(db.rows("SELECT status, updated_at, header_ver, header_synced_ver, summary_state FROM meetings"),
              (std::vector<std::vector<std::string>>{{"ended", "0", "1", "0", "none"}}));
    // The migrated segment has no segment_id, which the unique index segments_by_id allows because
    // it covers non-null ids only.
    EXPECT_EQ(db.rows("SELECT segment_id, ver, synced_ver FROM segments"),
              (std::vector<std::vector<std::string>>{{"NULL", "1", "1"}}));
}

// A step over many rows (step 2 indexes every segment) says it is working from inside the
// step, not only once it is done; a file with nothing to migrate says little.
TEST_F(MigrationTest, ALongStepShowsProgressWhileItRuns) {
    // The recursive query counts i from 0 to 49999, which makes 50,000 segments, each with its own
    // startMs.
    std::string rows = std::string(kVersion1) +
                       "INSERT INTO meetings VALUES ('m1', 't', 'Zoom', 5, 60, '{}', 1, NULL);"
                       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)"
                       " INSERT INTO segments SELECT 'm1', i, '{\"startMs\":' || i || '}' FROM n;"
                       "PRAGMA user_version = 1;";
    prepare(rows);
    int ticks = 0;
    // An interval of zero lets each progress check call tick, so the count reflects the work done
    // and not the speed of the machine.
    const OpenProgress every_check{.tick = [&] { ++ticks; }, .every = std::chrono::milliseconds(0)};
    auto store = Store::open(path(), clock_, every_check);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_GE(ticks, 20);
    // Closes the first store, so the second open starts from a file that no other connection
    // holds.
    store->reset();
    const int migrated = ticks;
    ticks = 0;
    ASSERT_TRUE(Store::open(path(), clock_, every_check).has_value());
    // Relative to the first count: had the migration ticked 40 times, the second open would have
    // to stay below 10.
    EXPECT_LT(ticks, migrated / 4);
}

TEST_F(MigrationTest, VersionTwoFileGetsOnlyStepThree) {
    // Running step 2 again on this file would fail on columns that already exist, so a successful
    // open shows that it was skipped.
    prepare(std::string(kVersion1) + kVersion2Additions + "PRAGMA user_version = 2;");
    ASSERT_TRUE(open().has_value());
    RawDb db(path());
    expect_current_schema(db);
}

// A file at the current version without the read index (as an earlier build of this
// version left it) gets it at open; its rows and version stay as they were, and the file
// still opens and reads when the index is missing again or was left behind.
TEST_F(MigrationTest, ReadIndexIsAddedAtOpenWithoutTouchingTheRows) {
    // The two ALTER statements add the columns of step 3, which together with version 3 makes the
    // file current except for segments_by_start.
    prepare(std::string(kVersion1) + kVersion2Additions +
            "ALTER TABLE meetings ADD COLUMN summary_error TEXT; ALTER TABLE meetings ADD COLUMN credits_used INTEGER;"
            "INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages, speaker_count)"
            " VALUES ('m1', 't', 'Zoom', 5, 60, '{\"mine\":\"zh\",\"theirs\":\"en\"}', 1);"
            "INSERT INTO segments(meeting_id, seq, data, segment_id) VALUES ('m1', 0, '{\"startMs\":9}', 'a');"
            "PRAGMA user_version = 3;");
    // The temporary connection closes at the end of this statement, before the store opens the
    // file.
    const auto before = RawDb(path()).rows("SELECT meeting_id, seq, data, segment_id, ver, synced_ver FROM segments");
    ASSERT_TRUE(open().has_value());
    {
        RawDb db(path());
        expect_current_schema(db);
        // ver and synced_ver are part of the comparison, so building the index must not mark the
        // segment as changed.
        EXPECT_EQ(db.rows("SELECT meeting_id, seq, data, segment_id, ver, synced_ver FROM segments"), before);
        EXPECT_EQ(db.integer("PRAGMA user_version"), 3);
        // A damaged row can still be written (and read back as the damage it is).
        db.exec("INSERT INTO segments(meeting_id, seq, data, segment_id) VALUES ('m1', 2, 'not json', 'c')");
        db.exec("DELETE FROM segments WHERE seq = 2");
        // An earlier build opening the file runs no step and keeps the index up to date.
        db.exec("INSERT INTO segments(meeting_id, seq, data, segment_id) VALUES ('m1', 1, '{\"startMs\":3}', 'b')");
        // INDEXED BY makes SQLite refuse the query if it cannot use this index, so the rows are
        // known to come through it. b has startMs 3 and comes before a with 9, despite its higher
        // seq. The json_valid test matters because json_extract raises an error on malformed text;
        // with it, a damaged row sorts as NULL.
        EXPECT_EQ(db.rows("SELECT segment_id FROM segments INDEXED BY segments_by_start WHERE meeting_id = 'm1'"
                          " ORDER BY CASE WHEN json_valid(data) THEN json_extract(data, '$.startMs') END, seq"),
                  (std::vector<std::vector<std::string>>{{"b"}, {"a"}}));
    }
    // Opens once more with the index already in place and a row added since.
    ASSERT_TRUE(open().has_value());
}

// While it lives, no file of this process may grow past `bytes`: a write beyond fails
// as it would on a full disk (the signal such a write raises is ignored meanwhile).
class FileSizeCap {
public:
    // By default SIGXFSZ ends the process. With the signal ignored, the write returns an error
    // that SQLite can report.
    explicit FileSizeCap(rlim_t bytes) : old_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit capped = old_;
        // Lowers the soft limit alone. The hard limit stays as it was, so the destructor may raise
        // the soft one again without special rights.
        capped.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeCap() {
        // The limit goes back before the signal handler does; in the other order, a write past the
        // cap in between could end the process.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_signal_);
    }
    // A copy would restore the limit and the handler when it is destroyed, while the original
    // should still be in force.
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

private:
    rlimit old_{};
    void (*old_signal_)(int);
};

TEST_F(MigrationTest, ReadIndexThatCannotBeBuiltLeavesTheFileOpenable) {
    // A current file whose read index is missing, with enough lines that building the
    // index writes well past 64 KiB of journal.
    std::string sql = std::string(kVersion1) + kVersion2Additions +
                      "ALTER TABLE meetings ADD COLUMN summary_error TEXT; ALTER TABLE meetings ADD COLUMN credits_used INTEGER;"
                      "INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages, speaker_count)"
                      " VALUES ('m1', 't', 'Zoom', 5, 60, '{\"mine\":\"zh\",\"theirs\":\"en\"}', 1);"
                      "PRAGMA user_version = 3; BEGIN;";
    for (int i = 0; i < 6000; ++i) {
        Segment seg;
        seg.id = fmt::format("them-{}", i);
        seg.stability = Stability::Final;
        // Start times run against the storage order: seq 0 starts at 6000 and seq 5999 at 1.
        // Reading by time and reading by seq therefore give different first lines.
        seg.start_ms = static_cast<std::uint64_t>(6000 - i);
        sql += fmt::format("INSERT INTO segments(meeting_id, seq, data, segment_id) VALUES ('m1', {}, '{}', '{}');", i,
                           seg.to_json(), seg.id);
    }
    // Closes the BEGIN at the end of the text above, so the 6000 inserts form one transaction. The
    // checkpoint moves whatever is in a write-ahead log into the main file, so that the size taken
    // next covers all the rows.
    prepare(sql + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    const auto size = std::filesystem::file_size(path());
    ::qx::testing::LogCapture logs;
    {
        // Declared before the store and so destroyed after it: closing the store also happens
        // under the cap.
        const FileSizeCap cap(64 * 1024);
        auto store = open();
        ASSERT_TRUE(store.has_value()) << store.error().message();
        // The lines still read, in time order, without the index.
        auto page = (*store)->list_segments_page("m1", 2, 0, {}, {});
        ASSERT_TRUE(page.has_value()) << page.error().message();
        ASSERT_EQ(page->items.size(), 2U);
        // Stored last but starting at 1, it comes first, so the order by time holds without the
        // index.
        EXPECT_EQ(page->items[0].id, "them-5999");
        // The total covers the whole meeting and not just the page of two.
        EXPECT_EQ(page->total, 6000U);
    }
    // Failing to build the index is reported once in the log, with its cause, and does not fail
    // the open.
    ASSERT_EQ(logs.find("read index not built").size(), 1U);
    EXPECT_NE(logs.find("read index not built")[0].field("error"), nullptr);
    // The main file has not grown, so nothing of the unfinished index was left in it.
    EXPECT_EQ(std::filesystem::file_size(path()), size);
    EXPECT_EQ(RawDb(path()).integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'segments_by_start'"), 0);
    // With room again, the next open builds it.
    ASSERT_TRUE(open().has_value());
    RawDb db(path());
    expect_current_schema(db);
}

TEST_F(MigrationTest, FutureFileOpensUnchanged) {
    // Version 7 is above the current 3, and the file has none of the known tables. Open must
    // neither lower the version nor add anything.
    prepare("CREATE TABLE future (x INTEGER); PRAGMA user_version = 7;");
    ASSERT_TRUE(open().has_value());
    RawDb db(path());
    EXPECT_EQ(db.integer("PRAGMA user_version"), 7);
    EXPECT_EQ(names(db, "table"), (std::vector<std::string>{"future"}));
}

TEST_F(MigrationTest, FailingStepLeavesFileAtItsVersion) {
    // A column that step 2 adds (after three others) already exists: the step fails
    // part-way and none of it may remain.
    prepare(std::string(kVersion1) + "ALTER TABLE meetings ADD COLUMN account_id TEXT; PRAGMA user_version = 1;");
    auto store = open();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Sqlite);
    // This is SQLite's own wording, which shows that the open failed on the repeated column and
    // not on something else.
    EXPECT_NE(store.error().message().find("duplicate column"), std::string::npos) << store.error().message();
    RawDb db(path());
    EXPECT_EQ(db.integer("PRAGMA user_version"), 1);
    // Had the three columns added before the failure stayed, there would be 12.
    EXPECT_EQ(columns(db, "meetings").size(), 9U);  // the eight base columns and account_id
    // A second attempt fails the same way instead of finding a half-migrated file.
    ASSERT_FALSE(open().has_value());
    EXPECT_EQ(db.integer("PRAGMA user_version"), 1);
}

TEST_F(MigrationTest, VersionIsWrittenWithItsStep) {
    // Every step's version lands with the step: reopening a migrated file runs nothing.
    ASSERT_TRUE(open().has_value());
    // If the version had not been stored, this open would start step 2 again and fail on columns
    // that already exist.
    ASSERT_TRUE(open().has_value());
    RawDb db(path());
    expect_current_schema(db);
}

TEST_F(MigrationTest, UnwritableFolderIsAnIoError) {
    prepare("");
    // A plain file stands where a folder is needed. Creating a folder below it fails whatever the
    // user's rights, so the test also holds when run as root, which a permission bit would not
    // stop.
    const auto blocker = dir_.path() / "file";
    { std::ofstream(blocker) << "x"; }
    auto store = Store::open(blocker / "sub" / "qx.db", clock_);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Io);
}

TEST_F(MigrationTest, ConnectionEnforcesForeignKeysAndGlossaryUniqueness) {
    auto store = open();
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->insert_meeting(NewMeeting{"m1", "t", "Zoom", 1, {}, std::nullopt}).has_value());
    Segment seg;
    seg.id = "them-1";
    ASSERT_TRUE((*store)->upsert_segment("m1", seg).has_value());
    RawDb db(path());
    // SQLite keeps this setting per connection, so the raw connection has to turn it on for
    // itself. The delete then removes the segment through the ON DELETE CASCADE in the schema.
    db.exec("PRAGMA foreign_keys = ON; DELETE FROM meetings WHERE id = 'm1';");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM segments"), 0);
    db.exec("INSERT INTO glossary(id, source, mode, scope, source_lang, target_lang, created_at)"
            " VALUES ('a', 'Api', 'keepOriginal', 'team', 'en', 'zh', 1)");
    // Api and API are the same source to the unique index, which compares it with NOCASE; the
    // languages and the scope are equal too, so the second insert must be refused.
    EXPECT_FALSE(db.try_exec("INSERT INTO glossary(id, source, mode, scope, source_lang, target_lang, created_at)"
                             " VALUES ('b', 'API', 'keepOriginal', 'team', 'en', 'zh', 1)"));
}

}  // namespace
}  // namespace qx::store::testing
