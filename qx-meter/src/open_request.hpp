#pragma once

// The open request of a metered session: its body and the reading of its reply.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qx/clock.hpp"
#include "qx/engine/usage_mode.hpp"
#include "qx/model/language_pair.hpp"
#include "meter_core.hpp"

namespace qx::meter {

// A fresh request id: 32 lower-case hex digits of 16 bytes from the system's random
// source, or, only when that fails, of the wall-clock milliseconds and a process-wide
// counter (both 64-bit little-endian), with the warning "no randomness for a request id".
[[nodiscard]] std::string new_request_id(const Clock& clock);

// The request id of these 16 bytes.
[[nodiscard]] std::string request_id_of(std::span<const std::uint8_t, 16> bytes);

// The open body, written with its keys in ascending byte order.
[[nodiscard]] nlohmann::json open_body(std::string request_id, std::string meeting_ref, std::string app,
                                       const LanguagePair& languages, engine::UsageMode usage);

// Whether a server-given session id may go into a request path as it is: not empty,
// not a dot segment, and without "/", "?", "#" or "%".
[[nodiscard]] bool is_safe_session_id(std::string_view id) noexcept;

// The session of an open reply {"session": {"id": text, "heartbeatSec": unsigned}}, with
// the interval limited to 5..60 s (15 s when absent); the reader's description of what
// does not fit.
[[nodiscard]] std::expected<MeterSession, std::string> read_open_reply(const nlohmann::json& reply);

}  // namespace qx::meter
