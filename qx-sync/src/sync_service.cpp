#include "qx/sync/sync_service.hpp"

namespace qx::sync {

std::pair<std::shared_ptr<SyncService>, rt::MpscReceiver<SyncWake>> SyncService::create() {
    auto [tx, rx] = rt::Mpsc<SyncWake>::bounded(1);
    return {std::make_shared<SyncService>(std::move(tx)), std::move(rx)};
}

void SyncService::wake() const {
    // Full means a wake-up is already pending: this one merges into it.
    (void)sender_.try_send(SyncWake{});
}

}  // namespace qx::sync
