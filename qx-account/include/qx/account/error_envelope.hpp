#pragma once

// The product server's error envelope, the body of every reply outside 200-299:
// {"error":{"code":"no_transcript","message":"..."}}. Only the code is read; other
// keys are ignored.

#include <string>
#include <string_view>

namespace qx::account {

// The envelope's error code; the empty text when the body is not such an envelope
// (empty, not JSON, trailing characters, no "error" object, a missing or non-string
// "code"). Never fails.
[[nodiscard]] std::string read_error_code(std::string_view body);

}  // namespace qx::account
