#pragma once

// The handle through which the rest of the application wakes the sync worker. It and
// the worker share one wake-up signal that keeps at most one pending wake-up: a wake()
// while the worker is busy is kept and ends its next wait at once; further wake-ups
// before that merge into it.
//
//     auto [service, wakeups] = SyncService::create();
//     service->wake();                       // any thread, never blocks, never fails
//     ... the worker selects on `wakeups` ...

#include <memory>
#include <utility>

#include "qx/rt/mpsc.hpp"

namespace qx::sync {

// One wake-up of the worker (it carries nothing).
struct SyncWake {};

class SyncService {
public:
    // A service and the worker's end of its wake-up signal.
    [[nodiscard]] static std::pair<std::shared_ptr<SyncService>, rt::MpscReceiver<SyncWake>> create();

    // Wakes the worker now, or keeps one wake-up for its next wait.
    void wake() const;

    explicit SyncService(rt::MpscSender<SyncWake> sender) : sender_(std::move(sender)) {}

private:
    // The queue holds one wake-up at most; its own lock makes try_send safe from any
    // thread, hence mutable for the const wake().
    mutable rt::MpscSender<SyncWake> sender_;
};

}  // namespace qx::sync
