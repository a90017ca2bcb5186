#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "qx/providers/aoq_error.hpp"

namespace qx::aoq {

// The bridge's last error of the calling thread (ill-formed UTF-8 replaced), or
// "unknown error" when it has none. Read it on the thread of the failing call.
[[nodiscard]] std::string aoq_last_error();

// Loads the SDK from the application's frameworks folder (`qxaq_load`), the bridge's
// status mapped to an AoqError.
[[nodiscard]] std::expected<void, providers::AoqError> load_sdk(const char* sdk_dir);

}  // namespace qx::aoq
