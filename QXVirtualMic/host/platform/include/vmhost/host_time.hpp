#pragma once

// The host's time functions (`mach_absolute_time`, `mach_timebase_info` and the time
// base record) come from the one host clock of the simulated world, which the plug-in
// shares with every other module in the process; vmhost's control face drives it.

#include "simplat/host_clock.hpp"
