/*
 * Builds the ordered JSON objects that describe the update state. UpdateState's conversion pulls
 * in the available update and the two version records, and an absent optional is written as null,
 * so each key is there whatever the state.
 */
#include "qx/desktop/update/update_state.hpp"

#include <nlohmann/json.hpp>

namespace qx::desktop {

using OJson = nlohmann::ordered_json;

const char* update_status_word(UpdateStatus status) {
    switch (status) {
        case UpdateStatus::Idle: return "idle";
        case UpdateStatus::Checking: return "checking";
        case UpdateStatus::UpToDate: return "upToDate";
        case UpdateStatus::Downloading: return "downloading";
        case UpdateStatus::Ready: return "ready";
        case UpdateStatus::Failed: return "failed";
    }
    // Reached just for a value outside the listed statuses.
    return "idle";
}

namespace {
template <class T>
OJson or_null(const std::optional<T>& v) {
    // For an AvailableUpdate, the OJson constructor finds its to_json by argument-dependent
    // lookup.
    return v ? OJson(*v) : OJson(nullptr);
}

// A version record ("skipped", "triedAgain"), or null.
OJson version_record(const std::optional<SkippedVersion>& v) {
    if (!v) return OJson(nullptr);
    return OJson{{"version", v->version}, {"reason", v->reason}, {"rolledBack", v->rolled_back}, {"mandatory", v->mandatory}};
}
}  // namespace

void to_json(OJson& j, const AvailableUpdate& a) {
    j = OJson::object();
    j["version"] = a.version;
    j["notes"] = a.notes;
    j["pubDate"] = or_null(a.pub_date);
    j["mandatory"] = a.mandatory;
}

void to_json(OJson& j, const UpdateState& s) {
    j = OJson::object();
    j["status"] = update_status_word(s.status);
    j["currentVersion"] = s.current_version;
    j["available"] = or_null(s.available);
    // The test is on presence, not value: a progress of 0 is written as 0, and null means no
    // progress is known.
    j["progress"] = s.progress ? OJson(static_cast<unsigned>(*s.progress)) : OJson(nullptr);
    j["lastCheckedMs"] = or_null(s.last_checked_ms);
    j["errorCode"] = or_null(s.error_code);
    j["enabled"] = s.enabled;
    j["skipped"] = version_record(s.skipped);
    j["triedAgain"] = version_record(s.tried_again);
}

}  // namespace qx::desktop
