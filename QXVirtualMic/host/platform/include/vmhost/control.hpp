#pragma once

// The test face of the platform stand-in: drives the host clock, reads the system
// log, and arms faults in the plug-in kit. Plug-ins never call these (except the kit's
// fault points).

#include <cstdint>
#include <string>
#include <vector>

namespace vmhost {

// Host clock: a virtual clock that only moves when told. Starts at 1'000'000'000 ticks
// with a time base of 1/1 (one tick per nanosecond).
void SetHostTime(std::uint64_t ticks);
void AdvanceHostTime(std::uint64_t ticks);
std::uint64_t HostTime();
void SetTimebase(std::uint32_t numer, std::uint32_t denom);

// System log lines written so far, oldest first; "error: " or "default: " prefixed.
std::vector<std::string> LogLines();
void ClearLog();

// Faults of the kit: the next TakeFault(site) after ArmFault(site, ...) throws once.
enum class FaultKind { kStandardException, kOtherException };
void ArmFault(const std::string& site, FaultKind kind, const std::string& text = {});
void ClearFaults();
// Called by the kit at its fault sites: throws std::runtime_error(text) or a
// non-standard exception when a fault is armed for this site.
void TakeFault(const char* site);

}  // namespace vmhost
