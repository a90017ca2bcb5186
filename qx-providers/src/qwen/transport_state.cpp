/*
 * Renders the two atomic flags as text; they are loaded separately, so they need not form one
 * snapshot.
 */
#include "qx/providers/qwen/transport_state.hpp"

#include <fmt/format.h>

namespace qx::providers::qwen {

std::string TransportState::debug() const {
    return fmt::format("TransportState {{ prefer_aoq: {}, aoq_failed: {} }}",
                       prefer_aoq.load(std::memory_order_relaxed), aoq_failed.load(std::memory_order_relaxed));
}

}  // namespace qx::providers::qwen
