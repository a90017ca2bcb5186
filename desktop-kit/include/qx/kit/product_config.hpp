#pragma once

// The desktop application's own context: its configuration (identity, the three
// windows `main`, `overlay` and `tray`, the pages' content security policy, the
// deep-link and updater settings, the default icon) and the grant table of its
// windows. Both are built once on first use and constant afterwards.
//
// Two values are settings of the build (CMake cache variables): the host serving the
// account's profile pictures (QX_AVATAR_IMAGE_HOST, allowed as https://*.<host> in
// img-src) and the updater's public key (QX_UPDATER_PUBKEY).

#include "qx/kit/app_config.hpp"
#include "qx/kit/grant_table.hpp"

namespace qx::kit {

[[nodiscard]] const AppConfig& product_config();
[[nodiscard]] const GrantTable& product_grants();

}  // namespace qx::kit
