/*
 * Holds the SQL that builds the database and brings older files up to date. The columns added to
 * existing tables need defaults for rows already there, and these are chosen to leave old data at
 * rest: old meetings become 'ended', so recovery passes them by, and old segments get equal ver
 * and synced_ver, so they are not pending. Their segment_id stays NULL, which is why looking up a
 * line falls back to the id in its JSON.
 */
#include "schema.hpp"

#include "sql_fragments.hpp"

namespace qx::store::schema {

namespace {

// Version 1: the base schema.
constexpr const char* kStep1 = R"sql(
CREATE TABLE settings (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE meetings (
  id            TEXT PRIMARY KEY,
  title         TEXT NOT NULL,
  app_name      TEXT NOT NULL,
  started_at    INTEGER NOT NULL,
  duration_ms   INTEGER NOT NULL,
  languages     TEXT NOT NULL,
  speaker_count INTEGER NOT NULL,
  recap         TEXT
);
CREATE INDEX meetings_started_at ON meetings(started_at DESC);
CREATE TABLE segments (
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  seq        INTEGER NOT NULL,
  data       TEXT NOT NULL,
  PRIMARY KEY (meeting_id, seq)
);
CREATE TABLE glossary (
  id          TEXT PRIMARY KEY,
  source      TEXT NOT NULL,
  target      TEXT,
  mode        TEXT NOT NULL,
  scope       TEXT NOT NULL,
  source_lang TEXT NOT NULL,
  target_lang TEXT NOT NULL,
  hit_count   INTEGER NOT NULL DEFAULT 0,
  last_hit    INTEGER,
  created_at  INTEGER NOT NULL
);
CREATE UNIQUE INDEX glossary_unique_source
  ON glossary(source COLLATE NOCASE, source_lang, target_lang, scope);
)sql";

// Version 2: meeting lifecycle, sync versions and summary state.
constexpr const char* kStep2 = R"sql(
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

// Version 3: summary errors and credits.
constexpr const char* kStep3 = R"sql(
ALTER TABLE meetings ADD COLUMN summary_error TEXT;
ALTER TABLE meetings ADD COLUMN credits_used INTEGER;
)sql";

}  // namespace

// SQLite uses an index on an expression only when the query spells the same expression, so this
// one must match the transcript queries. IF NOT EXISTS goes by name alone: a changed expression
// under the same name would not reach files that already have the index.
const char* const kOpenIndexes =
    "CREATE INDEX IF NOT EXISTS segments_by_start ON segments(meeting_id, " QX_SEGMENT_START_MS ", seq);";

// Step k sits at index k-1. A new step goes at the end, with the array size raised here and in the
// header.
const std::array<const char*, 3> kSteps = {kStep1, kStep2, kStep3};

}  // namespace qx::store::schema
