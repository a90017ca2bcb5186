/*
 * Turns a host time into a zero time stamp by counting the whole periods since a fixed anchor.
 * Each stamp is computed from the anchor and not from the stamp before it, so rounding errors do
 * not add up.
 */
#include "host_clock.hpp"

#include <algorithm>
#include <cmath>

#include "vmhost/host_time.hpp"

namespace qx::vmic {

HostClock::HostClock(std::uint64_t anchor_host_time, double host_ticks_per_second, double sample_rate,
                     std::uint32_t period)
    : anchor_host_time_(anchor_host_time),
      ticks_per_frame_(host_ticks_per_second / sample_rate),
      ticks_per_period_(ticks_per_frame_ * period),
      period_(period) {}

HostClock HostClock::StartingNow(double sample_rate, std::uint32_t period) {
  // The anchor is read first, then the time base.
  const std::uint64_t anchor = mach_absolute_time();
  return HostClock(anchor, HostTicksPerSecond(), sample_rate, period);
}

double HostClock::HostTicksPerSecond() {
  HostTimebase timebase{};
  mach_timebase_info(&timebase);
  // A tick lasts numer / denom nanoseconds: with 125 / 3 a second holds 3 * 1e9 / 125 = 24,000,000
  // ticks.
  return static_cast<double>(timebase.denom) * 1e9 / static_cast<double>(timebase.numer);
}

void HostClock::ZeroTimeStamp(std::uint64_t now, double* out_sample_time, std::uint64_t* out_host_time) const {
  // The subtraction is unsigned and would wrap to a huge value before the anchor.
  const std::uint64_t elapsed = now >= anchor_host_time_ ? now - anchor_host_time_ : 0;
  const double k = std::floor(static_cast<double>(elapsed) / ticks_per_period_);
  *out_sample_time = static_cast<double>(period_) * k;
  // The product is rounded; the min below keeps the boundary from landing after now.
  const auto boundary = static_cast<std::uint64_t>(k * ticks_per_period_);
  *out_host_time = anchor_host_time_ + std::min(elapsed, boundary);
}

}  // namespace qx::vmic
