#pragma once

// run_alert_action: the page reports which button of an alert the user pressed; the
// engine carries out the action and clears the alert.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qx/desktop/commands/command_args.hpp"
#include "qx/engine/alert.hpp"

namespace qx::desktop {

class CommandDispatcher;

// The pressed button: the alert's id (it need not be active) and the action word.
struct AlertActionRequest {
    std::string alert_id;
    engine::AlertAction action = engine::AlertAction::Dismiss;

    friend bool operator==(const AlertActionRequest&, const AlertActionRequest&) = default;
};

// {alertId, action}, both required; the action is one of the engine's action words.
[[nodiscard]] ArgResult<AlertActionRequest> read_alert_action_request(const nlohmann::json& value);

// Installs the body and the reader of its record.
void install_alert_action_command(CommandDispatcher& dispatcher);

}  // namespace qx::desktop
