#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

    friend bool operator==(const SyncCandidate&, const SyncCandidate&) = default;
};

}  // namespace qx::store
