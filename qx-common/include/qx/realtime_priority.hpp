#pragma once

// A real-time scheduling priority for the threads whose every wake-up does bounded work:
// the audio I/O threads that move one block per device period (the fake backend's audio
// thread, the simulated platform's driver and I/O threads). A thread asks once, at its
// start; where the system permits it (a privileged process, or a limit set by
// RLIMIT_RTPRIO) the thread runs under SCHED_FIFO, ahead of every normal thread, so that
// a busy machine does not make it miss blocks. Threads that run HTTP, TLS, JSON, file
// work or anything else of unbounded length (the application's runtime threads) never
// ask: a long parse or a fault that spins there would own its core ahead of the desktop.
//
//     std::thread io([] { qx::raise_to_realtime_priority("fake audio"); run(); });
//
// The guard. Before the first thread asks, the process sets RLIMIT_RTTIME (a soft limit
// of `kRealtimeSoftLimit` of CPU without blocking, a hard limit above it) and handles
// SIGXCPU: a real-time thread that runs past the soft limit makes the kernel raise it,
// and the handler moves every real-time thread of the process back to normal priority;
// later requests are refused. The application keeps running and the desktop never
// freezes; the hard limit (SIGKILL) stays as the kernel's last word for a handler that
// could not run. The handler only makes system calls; a normal-priority thread
// ("qx-rt-guard") logs the withdrawal once.
//
// The outcome of a request is logged once per kind of thread (the `kind` given), at
// info level under the target "qx::realtime": "real-time priority granted", or
// "real-time priority refused" with the errno and its text, so that a user's log says
// which regime the session ran in. Threads and processes that a real-time thread starts
// begin at normal priority (SCHED_RESET_ON_FORK).
//
// Priority 10: below the kernel's threaded interrupts (50) and the I/O threads of the
// system's audio server, which take higher values.

#include <chrono>
#include <string_view>

namespace qx {

inline constexpr int kRealtimePriority = 10;
// CPU a real-time thread may use without blocking before it is moved back.
inline constexpr std::chrono::milliseconds kRealtimeSoftLimit{200};
// Where the kernel ends the process if the handler could not act.
inline constexpr std::chrono::milliseconds kRealtimeHardLimit{2000};

// Asks for SCHED_FIFO for the calling thread (installing the guard first, once); true
// when it was granted. Nothing changes when it is refused, while real-time priority is
// not allowed (below), or after the guard has withdrawn it. `kind` names the kind of
// thread in the log line (a literal: it is kept).
bool raise_to_realtime_priority(std::string_view kind) noexcept;

// Sets RLIMIT_RTTIME and installs the SIGXCPU handler, once per process; later calls do
// nothing. `raise_to_realtime_priority` calls it; a process may call it earlier.
void install_realtime_guard() noexcept;

// For a child process between fork and exec (async-signal-safe) that becomes a program
// launched for the user: RLIMIT_RTTIME back at what this process started with, where the
// guard set it. Raising the hard limit takes the privilege (CAP_SYS_RESOURCE); without
// it only the soft limit goes back, as far as the guard's hard limit allows.
void restore_started_realtime_limit() noexcept;

// Whether the guard has moved the real-time threads back (a thread ran past the limit).
[[nodiscard]] bool realtime_priority_withdrawn() noexcept;

// Whether threads may ask at all (allowed from the start). Benchmarks measure with and
// without; a thread that already has the priority keeps it.
void set_realtime_priority_allowed(bool allowed) noexcept;

}  // namespace qx
