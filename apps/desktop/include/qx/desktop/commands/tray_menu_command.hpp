#pragma once

// The tray menu's command and the tray's place among the managed states
// (shell/tray_menu.hpp holds the menu itself).

#include <expected>
#include <memory>
#include <string>

namespace qx::kit {
class Application;
}

namespace qx::desktop {

class CommandDispatcher;
class ManagedStates;
class TrayMenuState;

// Installs the reader of `TrayMenu` and the body of `set_tray_menu`, which calls
// set_tray_menu() on the managed TrayMenuState.
void install_tray_menu_command(CommandDispatcher& dispatcher);

// Start-up: create_tray_icon(), then the state registered with the dispatcher as
// ManagedState::TrayMenu. A failure is fatal to start-up. Main thread; `app` must
// outlive the state (it lives for the process).
[[nodiscard]] std::expected<std::shared_ptr<TrayMenuState>, std::string> create_tray(
    kit::Application& app, ManagedStates& states, std::string tooltip, std::string icon_dir = {});

}  // namespace qx::desktop
