#pragma once

#include <cstdint>

#include "qx/model/segment.hpp"

namespace qx::store {

// One entry of an upload batch: the row key, the version read (hand it back to
// Store::mark_segments_synced) and the segment.
struct PendingSegment {
    std::int64_t seq = 0;
    std::int64_t ver = 0;
    Segment segment;

    friend bool operator==(const PendingSegment&, const PendingSegment&) = default;
};

}  // namespace qx::store
