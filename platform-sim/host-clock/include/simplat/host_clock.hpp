#pragma once

// The one host clock of the simulated world: the C functions `mach_absolute_time` and
// `mach_timebase_info` that platform code reads, and the face that tests and the
// simulated platform use to drive them. It lives in a shared library of its own so that
// every module loaded into one process (the simulated platform, the audio-server plug-in
// and its host) sees the same clock and the process holds one definition of each symbol.
//
//     simplat::host_clock::use_virtual(1'000'000'000);  // stands still at 1e9 ticks
//     simplat::host_clock::advance_ticks(480);          // moves only when told
//     simplat::host_clock::set_timebase(125, 3);        // 24 MHz ticks: ns = ticks * 125 / 3
//     simplat::host_clock::use_real();                  // from here on follows real time
//
// Ticks convert to nanoseconds as ns = ticks * numer / denom. The clock starts virtual at
// 1'000'000'000 ticks with a time base of 1/1. Reading is lock-free and safe from any
// thread, the real-time audio path included; switching the mode is meant for set-up,
// while no other thread reads the clock.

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

namespace simplat::host_clock {

enum class Mode { kVirtual, kReal };

// Makes the clock virtual, standing at `ticks` until it is set or advanced.
void use_virtual(std::uint64_t ticks);
// Makes the clock follow the system's monotonic clock from the current reading on
// (no jump at the switch).
void use_real();
[[nodiscard]] Mode mode();

// The host time now, in ticks (the same as mach_absolute_time()).
[[nodiscard]] std::uint64_t now();
// Virtual clock only (ignored while real): sets the time, or moves it on by `ticks`.
void set_ticks(std::uint64_t ticks);
void advance_ticks(std::uint64_t ticks);

// The time base; zeros are raised to 1. Set it before anything converts times.
void set_timebase(std::uint32_t numer, std::uint32_t denom);
[[nodiscard]] HostTimebase timebase();

// Conversions by the current time base, in 128-bit arithmetic; results that do not fit
// in 64 bits saturate at the largest value.
[[nodiscard]] std::uint64_t ticks_to_ns(std::uint64_t ticks);
[[nodiscard]] std::uint64_t ns_to_ticks(std::uint64_t ns);

}  // namespace simplat::host_clock
