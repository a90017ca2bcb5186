#pragma once

#include <cstdint>

namespace qx::vmic {

// One timeline of sample times against the host clock, shared by both devices so that
// the sample time the feed writes at is the sample time the microphone reads at.
//
// The zero time stamp is the latest period boundary at or before now:
//   with 1 tick/ns, 48000 Hz and a 16384-frame period, one second after the anchor
//   gives sample time 32768 at anchor + 682666666 ticks.
// The clock is a plain value, written once before either device exists and only read
// afterwards, so any thread may ask it.
class HostClock {
 public:
  // ticks per frame = host ticks per second / sample rate; ticks per period = that x period.
  HostClock(std::uint64_t anchor_host_time, double host_ticks_per_second, double sample_rate,
            std::uint32_t period);

  // A clock anchored at the host time now.
  static HostClock StartingNow(double sample_rate, std::uint32_t period);

  // Host ticks per second from the host's time base.
  static double HostTicksPerSecond();

  // The zero time stamp for the host time now: sample time (a multiple of the period)
  // and the host time of that boundary. Before the anchor it is sample time 0 at the anchor.
  void ZeroTimeStamp(std::uint64_t now, double* out_sample_time, std::uint64_t* out_host_time) const;

  std::uint64_t anchor_host_time() const { return anchor_host_time_; }
  double ticks_per_frame() const { return ticks_per_frame_; }
  double ticks_per_period() const { return ticks_per_period_; }
  std::uint32_t period() const { return period_; }

 private:
  std::uint64_t anchor_host_time_;  // host ticks at which sample time 0 begins
  double ticks_per_frame_;          // host ticks per sample frame
  double ticks_per_period_;         // host ticks per zero-time-stamp period
  std::uint32_t period_;            // frames per zero-time-stamp period
};

}  // namespace qx::vmic
