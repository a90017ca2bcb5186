#pragma once

// Stand-in for the host's time functions: the host clock in ticks and the time base
// that converts ticks to nanoseconds (ns = ticks * numer / denom).

#include <cstdint>

extern "C" {

struct HostTimebase {
  std::uint32_t numer;
  std::uint32_t denom;
};

// The host clock now, in host ticks.
std::uint64_t mach_absolute_time();

// Fills the time base; returns 0.
int mach_timebase_info(HostTimebase* info);
}
