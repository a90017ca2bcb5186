#pragma once

#include <cstdint>
#include <string>

namespace qx::store {

// A meeting still "live" from a run that did not stop cleanly.
struct InterruptedMeeting {
    std::string id;
    std::int64_t started_at = 0;  // Unix ms as stored

    friend bool operator==(const InterruptedMeeting&, const InterruptedMeeting&) = default;
};

}  // namespace qx::store
