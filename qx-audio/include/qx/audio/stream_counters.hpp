#pragma once

#include <atomic>
#include <cstdint>

namespace qx::audio {

// The running counts of one capture or render endpoint, shared by reference count
// between the endpoint (its real-time thread adds and stores) and the session's readers
// (the health watch). All zero at creation.
struct StreamCounters {
    // Frames pushed (capture) or requested (render) so far.
    std::atomic<std::uint64_t> frames{0};
    // Capture: frames that did not fit into a ring, summed over the sink's rings.
    std::atomic<std::uint64_t> dropped_frames{0};
    // Render: frames of requested blocks that no source could fill.
    std::atomic<std::uint64_t> missing_frames{0};
    // Render: queued frames a latency-capped input skipped unplayed, summed over the inputs.
    std::atomic<std::uint64_t> capped_frames{0};
    // Capture: host time (ns) of the most recent captured block.
    std::atomic<std::uint64_t> last_host_time_ns{0};
    // Capture: consecutive captured blocks whose samples were all exactly 0.0.
    std::atomic<std::uint64_t> zero_blocks{0};
};

}  // namespace qx::audio
