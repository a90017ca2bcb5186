#include "qx/audio/capture_sink.hpp"

#include "qx/flow_probe.hpp"

namespace qx::audio {

CaptureSink::CaptureSink(std::vector<RingProducer> rings, std::shared_ptr<StreamCounters> counters)
    : rings_(std::move(rings)), counters_(std::move(counters)) {
    if (!counters_) counters_ = std::make_shared<StreamCounters>();
}

void CaptureSink::push(std::span<const float> block, std::uint64_t host_time_ns) noexcept {
    std::uint64_t dropped = 0;
    for (auto& ring : rings_) dropped += block.size() - ring.push(block);

    StreamCounters& c = *counters_;
    c.frames.fetch_add(block.size(), std::memory_order_relaxed);
    if (dropped != 0) c.dropped_frames.fetch_add(dropped, std::memory_order_relaxed);
    c.last_host_time_ns.store(host_time_ns, std::memory_order_relaxed);
    // -0.0 compares equal to 0.0; NaN compares unequal and so ends a silent run.
    // One branch-free pass (it vectorises) instead of a scan that stops early.
    bool sound = false;
    for (const float s : block) sound |= s != 0.0F;
    const bool silent = !sound;
    if (silent) {
        c.zero_blocks.fetch_add(1, std::memory_order_relaxed);
    } else {
        c.zero_blocks.store(0, std::memory_order_relaxed);
    }
    if (FlowProbe* probe = flow_probe()) probe->captured(&c, block.size(), flow_now_ns());
}

}  // namespace qx::audio
