#pragma once

// How the OpenAI client turns what the service reports into a ProviderError.
//
//   classify_openai_error({.type = "invalid_request_error", .code = "invalid_value",
//                          .message = "Unsupported language", .param = "audio.output.language"});
//   // Unsupported, "invalid_request_error/invalid_value: Unsupported language (param audio.output.language)"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qx/net/ws_message.hpp"
#include "qx/providers/openai/error_detail.hpp"
#include "qx/providers/provider_error.hpp"

namespace qx::providers::openai {

// The error of an "error" message. Text: "{type}/{code}: {message}" ("{type}: {message}"
// without a code or with an empty one), then " (param {param})" when a param is present.
// Kind: the code (ASCII lower case) decides first (api_key/auth: Auth; rate_limit/quota:
// RateLimited; expired/session_limit: SessionEnded), with the exact types
// authentication_error and rate_limit_error in their groups; then a param that mentions
// "language" or a code with "unsupported" gives Unsupported, the type server_error
// Network, and anything else Protocol.
[[nodiscard]] ProviderError classify_openai_error(const ErrorDetail& detail);

// The close code and reason of a WebSocket close message from the service, as
// ProviderError::from_close classifies them: the frame's code and reason as received, or
// 1005 and an empty reason when the message carried no close frame.
[[nodiscard]] std::pair<std::uint16_t, std::string> close_code_and_reason(const std::optional<net::CloseFrame>& frame);

}  // namespace qx::providers::openai
