#pragma once

// What the build recorded about the virtual-microphone plug-in the application carries:
// the installer refuses a bundle or script whose digest differs. Generated at build time
// (driver_digests.cmake).

#include <string_view>

namespace qx::desktop {

// The carried plug-in bundle's digest (bundle_digest.hpp); empty when this build
// carries no plug-in.
[[nodiscard]] std::string_view carried_driver_digest();
// The SHA-256 of the plug-in installer script, lower-case hex.
[[nodiscard]] std::string_view driver_script_digest();

}  // namespace qx::desktop
