#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qx/audio/audio_ring.hpp"
#include "qx/audio/stream_counters.hpp"

namespace qx::audio {

// Where a capture stream delivers its blocks: fans each block out into several rings
// and keeps the capture's counters. Moved into the stream when it opens; touched only by
// the stream's thread from then on. Releasing it releases its ring ends.
//
//     CaptureSink sink({std::move(stream_tx), std::move(original_tx)}, counters);
//     sink.push(block, host_time_ns);   // from the capture thread, never blocks
class CaptureSink {
public:
    CaptureSink(std::vector<RingProducer> rings, std::shared_ptr<StreamCounters> counters);
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    // Writes into each ring, in order, the oldest frames of `block` that fit; the newest
    // frames that do not fit are counted in `dropped_frames`. Counts the block's frames,
    // stamps `last_host_time_ns` and tracks runs of all-zero blocks. No lock, no
    // allocation, no system call.
    void push(std::span<const float> block, std::uint64_t host_time_ns) noexcept;

    [[nodiscard]] const std::shared_ptr<StreamCounters>& counters() const noexcept { return counters_; }

private:
    std::vector<RingProducer> rings_;
    std::shared_ptr<StreamCounters> counters_;
};

}  // namespace qx::audio
