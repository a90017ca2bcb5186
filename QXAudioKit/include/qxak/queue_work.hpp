#pragma once

// Work the kit objects put on their own serial queues (timers, listeners, delayed
// retries). The platform runs a queue's blocks without catching anything, so an exception
// that left a block would end the process; every such block therefore runs through
// run_queue_work, which catches whatever the work raises and logs it:
//
//     timer_ = queue_->timer(2s, 2s, [weak] {
//         qxak::run_queue_work("qxak.deviceio", "health check", [&] { ...; });
//     });
//
// The recovering operations (rebuilds, reopens) also catch everything themselves, so a
// failure of any kind leaves their retry scheduled; log_unexpected_failure tells the
// kit's own errors (dropped there, as the retry speaks for them) from anything else.

#include <string_view>
#include <utility>

namespace qxak {

// Inside a catch block: logs the exception being handled at error level as "queue work
// failed" with the fields `queue`, `work` and `error`, unless it is the kit's own
// QXAKError and `kit_errors_too` is false.
void log_unexpected_failure(std::string_view queue, std::string_view work, bool kit_errors_too = false) noexcept;

// Runs `work`; nothing it raises leaves (each failure is logged, kit errors included).
template <class Work>
void run_queue_work(std::string_view queue, std::string_view name, Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
    } catch (...) {
        log_unexpected_failure(queue, name, true);
    }
}

}  // namespace qxak
