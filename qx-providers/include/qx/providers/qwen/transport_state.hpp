#pragma once

#include <atomic>
#include <string>

namespace qx::providers::qwen {

// The two flags a Qwen provider shares with the sessions it starts; they outlive any
// one connection and last as long as the provider (one engine session of one channel).
// Both only ever go from false to true. They are read and written as single relaxed
// atomic operations: nothing else is published through them, and a reader that misses
// a concurrent write only picks the transport of one connection as before.
struct TransportState {
    // Set by the WebSocket session when its uplink stayed degraded: the next session
    // start tries the real-time audio SDK first.
    std::atomic<bool> prefer_aoq{false};
    // Set by a session start when an automatic attempt over the SDK failed: the
    // provider stays on the WebSocket and offers no further fallback.
    std::atomic<bool> aoq_failed{false};

    // "TransportState { prefer_aoq: false, aoq_failed: false }".
    [[nodiscard]] std::string debug() const;
};

}  // namespace qx::providers::qwen
