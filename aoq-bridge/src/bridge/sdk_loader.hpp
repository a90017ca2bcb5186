#pragma once

#include <cstdint>

#include "aoq_client_sdk.h"

namespace qx::aoq::detail {

// Loads the SDK once per process (see qxaq_load); returns the bridge status and sets the
// last error on failure.
std::int32_t load_sdk(const char* sdk_dir);

// The loaded SDK's engine class, or null before a successful load.
[[nodiscard]] const AoqClientEngineClass* engine_class() noexcept;

}  // namespace qx::aoq::detail
