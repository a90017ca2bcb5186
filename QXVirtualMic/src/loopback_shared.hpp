#pragma once

#include <cstdint>

#include "host_clock.hpp"
#include "timed_ring_buffer.hpp"

namespace qx::vmic {

// What the feed and the microphone share: one clock and one ring. The ring starts on a
// cache line of its own, apart from the read-only clock.
struct alignas(64) LoopbackShared {
  LoopbackShared(const HostClock& clock_value, std::uint32_t ring_capacity)
      : clock(clock_value), ring(ring_capacity) {}

  const HostClock clock;
  alignas(64) TimedRingBuffer ring;
};

}  // namespace qx::vmic
