/*
 * Forwards the clock controls to simplat's host clock and keeps no time here, so other readers of
 * that clock see each change.
 */
#include "vmhost/host_time.hpp"

#include "vmhost/control.hpp"

namespace vmhost {

void SetHostTime(std::uint64_t ticks) { simplat::host_clock::set_ticks(ticks); }

void AdvanceHostTime(std::uint64_t ticks) { simplat::host_clock::advance_ticks(ticks); }

std::uint64_t HostTime() { return simplat::host_clock::now(); }

void SetTimebase(std::uint32_t numer, std::uint32_t denom) { simplat::host_clock::set_timebase(numer, denom); }

}  // namespace vmhost
