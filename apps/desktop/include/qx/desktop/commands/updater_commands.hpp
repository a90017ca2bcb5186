#pragma once

// The updater's three commands over the Updater the dispatcher manages (update/updater.hpp).

namespace qx::desktop {

class CommandDispatcher;

// Installs the bodies of get_update_state, check_for_updates and install_update; they
// take the Updater managed as ManagedState::Updater.
void install_updater_commands(CommandDispatcher& dispatcher);

}  // namespace qx::desktop
