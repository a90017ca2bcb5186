#pragma once

// The wire between a page's injected bridge and the kit.
//
// A page posts one JSON text per call: {"cmd": "<name>", "args": {...}}. The kit answers
// each call with one JSON text, {"ok": <reply>} or {"err": <failure>}, which the bridge
// turns into a resolved or rejected promise. Events reach a page as a script that
// calls the bridge's dispatcher with the event name and payload.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx::kit {

// Deepest nesting of objects and arrays a page may send; deeper input is refused
// before it is parsed.
inline constexpr int k_max_ipc_depth = 128;

// The longest call a page may send, in bytes of JSON text; a longer one is refused before
// it is parsed. The largest call the pages make is a glossary import: a file of at most
// 5 MiB whose every character the page's JSON may write as a six-character escape
// (\u0001), 30 MiB, with room for the rest of the call.
inline constexpr std::size_t k_max_ipc_message_bytes = 32 * 1024 * 1024;

struct IpcCall {
    std::string command;
    nlohmann::json args;  // always an object
};

// Parses one call; the error is the refusal text for the page. `args` may be absent
// or null (an empty object); anything but an object is refused. A text longer than
// k_max_ipc_message_bytes is refused unread.
[[nodiscard]] std::expected<IpcCall, std::string> parse_ipc_call(std::string_view text);

// {"ok": value} and {"err": failure}.
[[nodiscard]] std::string ipc_ok(const nlohmann::json& value);
[[nodiscard]] std::string ipc_err(const nlohmann::json& failure);
// {"err": {"code": code, "message": message}}.
[[nodiscard]] std::string ipc_err(std::string_view code, std::string_view message);

// Compact JSON text of `value` (an event's payload as the page receives it); invalid
// UTF-8 in its texts is replaced.
[[nodiscard]] std::string json_text(const nlohmann::json& value);

// The same two with the value given as compact JSON text, kept byte for byte (key order
// included). The text must be one well-formed JSON value.
[[nodiscard]] std::string ipc_ok_text(std::string_view value_json);
[[nodiscard]] std::string ipc_err_text(std::string_view failure_json);

}  // namespace qx::kit
