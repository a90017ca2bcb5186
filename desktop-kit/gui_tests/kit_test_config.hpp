#pragma once

#include "qx/kit/app_config.hpp"

namespace qx::kit::testing {

// Windows over the fixture pages: `main` (visible, 800 x 600), `overlay` (hidden,
// frameless, transparent) and `stranger`, a label the grant table does not know.
// The policy and the rest are the product's.
[[nodiscard]] const AppConfig& test_config();

}  // namespace qx::kit::testing
