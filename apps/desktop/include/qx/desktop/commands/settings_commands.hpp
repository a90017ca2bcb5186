#pragma once

// The settings page's commands: get_settings, update_settings, get_provider_status,
// save_provider_credential, set_hotkey and suspend_hotkeys. All run on the calling
// (main) thread; the hotkey ones work with the dispatcher's HotkeyService when one is
// managed, and otherwise only check and save the bindings.
//
// set_hotkey changes, in this order, the shortcut's registration, the service's entry
// list and the saved settings; a binding that is not usable is "hotkey.invalid", one
// that another action already has (however it is written) "hotkey.duplicate", and one
// that the facility refuses "hotkey.taken" (the old shortcut is registered again).

namespace qx::desktop {

class CommandDispatcher;

void install_settings_commands(CommandDispatcher& dispatcher);

}  // namespace qx::desktop
