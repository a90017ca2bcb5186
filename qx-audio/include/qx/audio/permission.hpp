#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qx::audio {

// A permission the audio layer needs from the operating system: the microphone, or
// the capture of other applications' audio ("system audio").
// JSON: "microphone" / "systemAudio".
enum class PermissionKind : std::uint8_t { Microphone = 0, SystemAudio = 1 };

// The answer to a permission question, one byte. JSON: "granted", "denied",
// "notDetermined", "unknown". A backend clamps any other platform value to Unknown.
enum class PermissionStatus : std::uint8_t { Granted = 0, Denied = 1, NotDetermined = 2, Unknown = 3 };

// "microphone" or "systemAudio".
[[nodiscard]] std::string_view permission_kind_word(PermissionKind kind) noexcept;

// "Microphone" or "SystemAudio": the debug text that error messages print.
[[nodiscard]] std::string_view permission_kind_debug(PermissionKind kind) noexcept;

// "granted", "denied", "notDetermined" or "unknown".
[[nodiscard]] std::string_view permission_status_word(PermissionStatus status) noexcept;

// A platform's raw status byte: 0..3 keep their meaning, anything else is Unknown.
[[nodiscard]] PermissionStatus permission_status_from_byte(std::uint8_t raw) noexcept;

void to_json(nlohmann::ordered_json& j, PermissionKind kind);
void to_json(nlohmann::ordered_json& j, PermissionStatus status);

}  // namespace qx::audio
