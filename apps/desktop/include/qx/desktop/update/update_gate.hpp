#pragma once

// The updater's one answer that the session commands need: whether an update that must
// be installed before translating is waiting. Starting a session from a page or from the
// toggle hotkey asks it first.
//
// The updater registers its state as the gate (ManagedStates::manage_update_gate); an
// application without an updater registers none, and then nothing is ever pending.
//
//     if (auto allowed = check_mandatory_update(states.update_gate().get()); !allowed) {
//         return std::unexpected(allowed.error());  // "app.update_required"
//     }

#include <expected>

#include "qx/app_error.hpp"

namespace qx::desktop {

class UpdateGate {
public:
    virtual ~UpdateGate() = default;
    // True when the published update state offers an update marked mandatory. Holds the
    // updater's lock only for the copy of that state.
    [[nodiscard]] virtual bool mandatory_update_pending() const = 0;
};

// Allows (no gate, or nothing mandatory pending) or refuses with "app.update_required"
// / "a mandatory update must be installed before translating".
[[nodiscard]] std::expected<void, AppError> check_mandatory_update(const UpdateGate* gate);

}  // namespace qx::desktop
