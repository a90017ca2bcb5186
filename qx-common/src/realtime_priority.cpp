#include "qx/realtime_priority.hpp"

#include <atomic>

#include <pthread.h>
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
    // Refused (EPERM) without the privilege or an RLIMIT_RTPRIO allowance: stay as we are.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void set_realtime_priority_allowed(bool allowed) noexcept { g_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace qx
