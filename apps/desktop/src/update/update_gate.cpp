/*
 * Refuses work with app.update_required while the gate reports a pending mandatory update; a null
 * gate lets it pass.
 */
#include "qx/desktop/update/update_gate.hpp"

namespace qx::desktop {

std::expected<void, AppError> check_mandatory_update(const UpdateGate* gate) {
    if (gate != nullptr && gate->mandatory_update_pending()) {
        return std::unexpected(
            AppError{"app.update_required", "a mandatory update must be installed before translating"});
    }
    return {};
}

}  // namespace qx::desktop
