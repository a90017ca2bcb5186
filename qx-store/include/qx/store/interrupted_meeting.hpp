#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qx/store/store_error.hpp"

namespace qx::store {

// A meeting still "live" from a run that did not stop cleanly.
struct InterruptedMeeting {
    std::string id;
    std::int64_t started_at = 0;  // Unix ms as stored

    friend bool operator==(const InterruptedMeeting&, const InterruptedMeeting&) = default;
};

// What a recovery of interrupted meetings did: how many it ended, and the meetings it
// could not end (left live), in the order it met them, each with its error.
struct MeetingRecovery {
    std::size_t ended = 0;
    std::vector<std::pair<std::string, StoreError>> failed;
};

}  // namespace qx::store
