/*
 * Creates the hotkey service, makes it available to the commands and applies the saved bindings.
 * The engine must already be among the managed states, as its settings are read here. Without a
 * service nothing is managed and null is returned.
 */
#include "qx/desktop/commands/start_hotkeys.hpp"

#include <utility>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/shell/hotkey_service.hpp"

namespace qx::desktop {

std::shared_ptr<HotkeyService> start_hotkeys(kit::Application& app, CommandDispatcher& dispatcher,
                                             boost::asio::any_io_executor runtime) {
    auto engine = dispatcher.states().get<CommandEngine>(ManagedState::Engine);
    auto service = create_hotkey_service(app, engine, dispatcher.states().update_gate(), std::move(runtime));
    if (!service) return nullptr;
    dispatcher.states().manage_hotkeys(service);
    service->apply(engine->settings().hotkeys);
    return service;
}

}  // namespace qx::desktop
