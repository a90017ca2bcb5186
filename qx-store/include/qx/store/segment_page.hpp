#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/segment.hpp"

namespace qx::store {

// One page of a meeting's final segments in time order; `total` counts every match.
// JSON: {"items":[...],"total":n}.
struct SegmentPage {
    std::vector<Segment> items;
    std::uint32_t total = 0;
};

void to_json(nlohmann::ordered_json& j, const SegmentPage& value);

}  // namespace qx::store
