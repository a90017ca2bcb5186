#pragma once

// Small text helpers shared by the provider objects.

#include <expected>
#include <string>
#include <string_view>

#include "qx/providers/provider_error.hpp"

namespace qx::providers::detail {

// Checks a "baseUrl" credential that names a WebSocket endpoint: it must parse as an
// absolute URL with a host and the scheme ws or wss (any case). Returns the host in
// ASCII lower case, or Unsupported "{provider} baseUrl is not a valid URL" /
// "{provider} baseUrl must be ws:// or wss://".
[[nodiscard]] std::expected<std::string, ProviderError> check_ws_base_url(std::string_view url,
                                                                          std::string_view provider);

// The text with its ASCII letters in lower case (other bytes unchanged).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The text in double quotes with '"' and '\\' escaped by a backslash, as debug forms
// print texts.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace qx::providers::detail
