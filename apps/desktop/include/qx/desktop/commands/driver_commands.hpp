#pragma once

// The virtual-microphone plug-in's two commands over a DriverInstaller (vmic/driver_installer.hpp).

#include <memory>

namespace qx::desktop {

class CommandDispatcher;
class DriverInstaller;

// Installs the bodies of get_driver_status and install_virtual_mic.
void install_driver_commands(CommandDispatcher& dispatcher, std::shared_ptr<DriverInstaller> installer);

}  // namespace qx::desktop
