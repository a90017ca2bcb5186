#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/engine/session_metrics.hpp"
#include "qx/engine/session_state.hpp"
#include "qx/model/segment.hpp"

namespace qx::engine {

// The engine's state at one moment for a window that opens late.
// JSON keys in this order: state, recentSegments, metrics.
struct SessionSnapshot {
    SessionState state;
    std::vector<Segment> recent_segments;  // the live pieces in creation order, at most 100
    SessionMetrics metrics;

    friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

void to_json(nlohmann::ordered_json& j, const SessionSnapshot& snapshot);

}  // namespace qx::engine
