#include "pacer_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qx::aoq::detail {

PacerPriority raise_pacer_priority() noexcept {
    // A real-time thread at the bottom of its class already runs ahead of every ordinary
    // thread; the pacer wakes 50 times a second for a few microseconds, so it cannot
    // starve anything.
    sched_param param{};
    param.sched_priority = ::sched_get_priority_min(SCHED_RR);
    if (param.sched_priority >= 0 && ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) == 0) {
        return PacerPriority::round_robin;
    }
    // On Linux a nice value set for a thread id applies to that thread alone.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPacerNice) == 0) {
        return PacerPriority::nice;
    }
    return PacerPriority::ordinary;
}

std::string_view pacer_priority_text(PacerPriority priority) noexcept {
    switch (priority) {
        case PacerPriority::round_robin: return "round-robin 1";
        case PacerPriority::nice: return "nice -10";
        case PacerPriority::ordinary: break;
    }
    return "ordinary";
}

}  // namespace qx::aoq::detail
