/*
 * Writes a session snapshot as JSON; the segment array is created first, so a snapshot without
 * segments still carries an empty array.
 */
#include "qx/engine/session_snapshot.hpp"

#include <nlohmann/json.hpp>

namespace qx::engine {

void to_json(nlohmann::ordered_json& j, const SessionSnapshot& snapshot) {
    j = nlohmann::ordered_json::object();
    j["state"] = snapshot.state;
    j["recentSegments"] = nlohmann::ordered_json::array();
    for (const auto& segment : snapshot.recent_segments) j["recentSegments"].push_back(segment);
    j["metrics"] = snapshot.metrics;
}

}  // namespace qx::engine
