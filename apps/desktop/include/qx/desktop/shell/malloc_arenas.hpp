#pragma once

// How many malloc arenas the application's threads share. Left to itself, glibc gives
// each thread that meets a busy arena one of its own, up to eight per core: the
// application's runtime and blocking-pool threads (thirty and more) came to use some
// seventy arenas, and each kept the pages of what it had freed. That memory grew with
// the session's time, not with its lines (about half a MiB a minute at a real meeting's
// pace); with two arenas the freed memory is used again.
//
//     limit_malloc_arenas();   // first thing in the process, before any thread starts

namespace qx::desktop {

inline constexpr int kMallocArenas = 2;

// Limits the arenas that malloc creates from now on to `kMallocArenas`.
void limit_malloc_arenas();

}  // namespace qx::desktop
