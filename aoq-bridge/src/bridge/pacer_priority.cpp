#include "pacer_priority.hpp"

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

#include "qx/realtime_priority.hpp"

namespace qx::aoq::detail {

PacerGrant raise_pacer_priority() noexcept {
    // Real-time through the process's one door, as the audio I/O threads ask: under its
    // CPU-time guard, never once the guard has withdrawn it, and with normal priority for
    // what the pacer might start. It wakes 50 times a second for a few microseconds.
    if (qx::raise_to_realtime_priority("rtc pacer")) {
        return {PacerPriority::realtime, 0};
    }
    // On Linux a nice value set for a thread id applies to that thread alone.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPacerNice) == 0) {
        return {PacerPriority::nice, 0};
    }
    return {PacerPriority::ordinary, errno};
}

std::string pacer_priority_text(PacerPriority priority) {
    switch (priority) {
        case PacerPriority::realtime: return "real-time " + std::to_string(qx::kRealtimePriority);
        case PacerPriority::nice: return "nice " + std::to_string(kPacerNice);
        case PacerPriority::ordinary: break;
    }
    return "ordinary";
}

}  // namespace qx::aoq::detail
