#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qx/model/language_pair.hpp"

namespace qx::store {

// One meeting of the signed-in user that still has something to upload: a header
// ahead of its uploaded version, a summary that is pending or requested, or segments
// newer than their uploaded versions. Times are Unix ms; negative stored times read 0.
struct SyncCandidate {
    std::string id;
    std::string title;
    std::string app_name;
    std::int64_t started_at = 0;
    std::int64_t duration_ms = 0;
    LanguagePair languages;
    std::optional<std::int64_t> ended_at;  // none while the meeting is live
    std::int64_t header_ver = 0;
    std::int64_t header_synced_ver = 0;
    std::string summary_state;             // as stored ("none", "requested", ...)
    std::int32_t pending = 0;              // segments with ver > synced_ver
    // Why the row did not read (its languages, say, written by a later version); then
    // only `id` is set and the meeting cannot be worked on.
    std::optional<std::string> unreadable;

    friend bool operator==(const SyncCandidate&, const SyncCandidate&) = default;

    // Whether its header or segments wait for upload (else only its summary has work).
    [[nodiscard]] bool has_upload_work() const { return header_ver > header_synced_ver || pending > 0; }
};

// Where in the order of start times a list of candidates begins: after the meeting
// with this start (Unix ms, negative read as 0) and id.
struct SyncCursor {
    std::int64_t started_at = 0;
    std::string id;

    friend bool operator==(const SyncCursor&, const SyncCursor&) = default;
};

// How the candidates of one cycle are chosen beyond the account and the limit. The
// list holds the meetings that are not failing first (upload work before summary work,
// oldest first), then the failing ones in the order given; the limit applies after
// this order, so failing meetings never crowd out the others.
struct SyncCandidateQuery {
    // Meetings left out (each waits out a back-off of its own).
    std::vector<std::string> skipped;
    // Meetings whose own requests failed and whose turn has come: after all others, in
    // this order.
    std::vector<std::string> failing;
    // Meetings with only summary work come after the others that are not failing; with
    // a cursor their part of the list starts after it and wraps round to the oldest, so
    // that a full list does not hand the same ones every place cycle after cycle.
    std::optional<SyncCursor> summaries_after;
};

}  // namespace qx::store
