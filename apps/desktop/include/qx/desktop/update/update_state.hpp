#pragma once

// The updater's published record: the payload of the event "update:state" and the reply
// of get_update_state and check_for_updates, written with its keys in this order:
//
//     {"status":"downloading","currentVersion":"0.1.9",
//      "available":{"version":"0.2.0","notes":"","pubDate":null,"mandatory":true},
//      "progress":35,"lastCheckedMs":1700000000000,"errorCode":null,"enabled":true,
//      "skipped":null,"triedAgain":null}
//
// `skipped`: the newest version that the last check or install found among the skipped
// ones (skipped_versions.hpp), {"version","reason","rolledBack","mandatory"}; null
// otherwise. `triedAgain`, written the same way: the version offered (or refused at its
// install) that failed before in a way that may pass and is tried again, with its last
// failure; null otherwise.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qx/desktop/update/skipped_versions.hpp"

namespace qx::desktop {

enum class UpdateStatus : std::uint8_t { Idle, Checking, UpToDate, Downloading, Ready, Failed };

// "idle", "checking", "upToDate", "downloading", "ready", "failed".
[[nodiscard]] const char* update_status_word(UpdateStatus status);

struct AvailableUpdate {
    std::string version;
    std::string notes;                   // empty when the release has none
    std::optional<std::string> pub_date; // RFC 3339, or none
    bool mandatory = false;
    friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

struct UpdateState {
    UpdateStatus status = UpdateStatus::Idle;
    std::string current_version;
    std::optional<AvailableUpdate> available;
    std::optional<std::uint8_t> progress;       // percent while downloading
    std::optional<std::uint64_t> last_checked_ms;  // Unix ms at the end of the last check
    std::optional<std::string> error_code;      // "update.network", "update.failed", "update.unsupported_layout", "update.invalid"
    bool enabled = false;                       // an endpoint is configured
    std::optional<SkippedVersion> skipped;      // a version not offered again, and why
    std::optional<SkippedVersion> tried_again;  // a version offered again after a failure that may pass, and that failure
    friend bool operator==(const UpdateState&, const UpdateState&) = default;

    // Whether starting a session must wait for this update: a mandatory update is known.
    [[nodiscard]] bool mandatory_pending() const { return available && available->mandatory; }
};

void to_json(nlohmann::ordered_json& j, const AvailableUpdate& a);
void to_json(nlohmann::ordered_json& j, const UpdateState& s);

}  // namespace qx::desktop
