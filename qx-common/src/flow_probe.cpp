/*
 * Keeps one process-wide probe pointer, null until installed and not owned here. The release store
 * pairs with the acquire load, so a reader also sees the probe's earlier setup.
 */
#include "qx/flow_probe.hpp"

#include <atomic>
#include <chrono>

namespace qx {
namespace {

std::atomic<FlowProbe*> g_probe{nullptr};

}  // namespace

void install_flow_probe(FlowProbe* probe) noexcept { g_probe.store(probe, std::memory_order_release); }

FlowProbe* flow_probe() noexcept { return g_probe.load(std::memory_order_acquire); }

std::int64_t flow_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace qx
