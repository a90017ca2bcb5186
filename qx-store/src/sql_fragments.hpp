#pragma once

// SQL fragments shared by several queries, spelled once.

namespace qx::store::sql {

// The title the history shows: the summary's trimmed title when it has one.
inline constexpr const char* kDisplayedTitle = "COALESCE(NULLIF(TRIM(json_extract(summary, '$.title')), ''), title)";

// The stored summary state, the account flag and the header-synced flag.
inline constexpr const char* kSyncStateColumns = "summary_state, account_id IS NOT NULL, header_synced_ver >= header_ver";

// The speaker key of a stored segment: "me", the speaker's id, or "unknown".
inline constexpr const char* kSpeakerKey =
    "CASE WHEN json_extract(data, '$.stream') = 'me' THEN 'me'\n"
    "    ELSE COALESCE(NULLIF(json_extract(data, '$.speaker.id'), ''), 'unknown') END";

// Only final segments.
inline constexpr const char* kFinalOnly = "json_extract(data, '$.stability') = 'final'";

// A stored segment's start time, the transcript's order; null for a text that is not
// JSON, so that the index on it (`segments_by_start`) never refuses a row, and never
// keeps a file with a damaged row from opening.
#define QX_SEGMENT_START_MS "CASE WHEN json_valid(data) THEN json_extract(data, '$.startMs') END"
inline constexpr const char* kSegmentStartMs = QX_SEGMENT_START_MS;

// The largest value of an INTEGER column. A counter there is not raised: SQLite would
// store the sum as a REAL, which no reader of the column takes back.
#define QX_LARGEST_INTEGER "9223372036854775807"

}  // namespace qx::store::sql
