#pragma once

// A real-time scheduling priority for the threads whose lateness the user hears: the
// audio I/O threads and the runtime threads that run the streams' 20 ms ticks. A thread
// asks for it once, at its start; where the system permits it (a privileged process, or
// a limit set by RLIMIT_RTPRIO) the thread runs under SCHED_FIFO at its role's priority,
// ahead of every normal thread, so that a busy machine (a build, a screen share, a
// browser) does not hold it up. Where it is not permitted the thread stays at normal
// priority and nothing is reported: audio stacks do the same. Threads and processes
// that such a thread starts begin at normal priority (SCHED_RESET_ON_FORK).
//
//     std::thread io([] { qx::raise_to_realtime_priority(qx::RealtimeRole::audio_io); run(); });
//
// Priorities: audio I/O 10, runtime 5 (the ticks wait for audio, not the other way
// round); both below the kernel's threaded interrupts (50) and the I/O threads of the
// system's audio server, which take higher values.

namespace qx {

enum class RealtimeRole {
    audio_io,  // a thread that moves audio blocks on the device's period
    runtime,   // a runtime thread running the streams' ticks
};

// Asks for SCHED_FIFO for the calling thread; true when it was granted. Nothing changes
// when it is refused or while real-time priority is not allowed (below).
bool raise_to_realtime_priority(RealtimeRole role) noexcept;

// Whether threads may ask at all (allowed from the start). Benchmarks measure with and
// without; a thread that already has the priority keeps it.
void set_realtime_priority_allowed(bool allowed) noexcept;

}  // namespace qx
