#pragma once

// Reading a CONNECT proxy's reply head.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx::net {

// The status of a proxy's reply head: the first line (up to the first LF, or all of
// it) must be valid UTF-8 and its first white-space separated word begin with "HTTP/";
// the second word is the status, decimal with an optional leading "+", at most 65535.
// nullopt when any of this fails.
[[nodiscard]] std::optional<std::uint16_t> proxy_response_status(std::string_view head);

// The status as the Qwen connection reads it: the second word of the first line,
// decimal with an optional leading "+", at most 65535; the first word is not checked.
[[nodiscard]] std::optional<std::uint16_t> proxy_status_word(std::string_view head);

// The first line of a head without its line end (LF or CR LF).
[[nodiscard]] std::string_view proxy_first_line(std::string_view head);

}  // namespace qx::net
