/*
 * Creates the tray icon and lets a command replace its menu. Both share one TrayMenuState:
 * create_tray puts it among the managed states and the command fetches it from there, so the tray
 * must exist before the command is first called.
 */
#include "qx/desktop/commands/tray_menu_command.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/shell/tray_menu.hpp"

namespace qx::desktop {

void install_tray_menu_command(CommandDispatcher& d) {
    d.set_record_reader("TrayMenu", record_reader(&read_tray_menu));
    d.set_body("set_tray_menu", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   auto state = c.states->get<TrayMenuState>(ManagedState::TrayMenu);
                   if (auto ok = set_tray_menu(*state, c.arg<TrayMenu>("request")); !ok) {
                       return std::unexpected(std::move(ok.error()));
                   }
                   return nlohmann::ordered_json(nullptr);
               }));
}

std::expected<std::shared_ptr<TrayMenuState>, std::string> create_tray(kit::Application& app, ManagedStates& states,
                                                                       std::string tooltip, std::string icon_dir) {
    auto state = create_tray_icon(app, std::move(tooltip), std::move(icon_dir));
    // On failure nothing is managed, and the error text goes to the caller unchanged.
    if (!state) return state;
    states.manage(ManagedState::TrayMenu, *state);
    return state;
}

}  // namespace qx::desktop
