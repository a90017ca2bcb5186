#include "qx/realtime_priority.hpp"

#include <atomic>

#include <sched.h>

namespace qx {
namespace {

std::atomic<bool> g_allowed{true};

int priority_of(RealtimeRole role) noexcept {
    switch (role) {
        case RealtimeRole::audio_io:
            return 10;
        case RealtimeRole::runtime:
            return 5;
    }
    return 1;
}

}  // namespace

bool raise_to_realtime_priority(RealtimeRole role) noexcept {
    if (!g_allowed.load(std::memory_order_relaxed)) return false;
    sched_param param{};
    param.sched_priority = priority_of(role);
    // Threads and processes this thread starts (a pool's workers, a child program) begin at
    // normal priority again. The system call, on this thread alone (Linux schedules threads
    // one by one), rather than pthread_setschedparam: that one also keeps the policy in the
    // thread's descriptor, which pthread_create then copies into every new thread. Refused
    // (EPERM) without the privilege or an RLIMIT_RTPRIO allowance: stay as we are.
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

void set_realtime_priority_allowed(bool allowed) noexcept { g_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace qx
