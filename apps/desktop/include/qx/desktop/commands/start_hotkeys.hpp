#pragma once

// The global hotkeys started where the hotkey commands find them.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace qx::kit {
class Application;
}

namespace qx::desktop {

class CommandDispatcher;
class HotkeyService;

// Starts the global hotkeys of the application: creates the X11 shortcut facility,
// builds the service over the dispatcher's engine and update gate, keeps it in the
// application and in the dispatcher's managed states (where the hotkey commands find
// it), connects the facility's events and applies the engine's saved bindings. Without
// an X display it logs a warning and returns nullptr: the hotkey commands then only save
// settings. Call on the main thread after the engine (and the updater) are managed.
std::shared_ptr<HotkeyService> start_hotkeys(kit::Application& app, CommandDispatcher& dispatcher,
                                             boost::asio::any_io_executor runtime);

}  // namespace qx::desktop
