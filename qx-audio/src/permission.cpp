/*
 * Turns permission kinds and states into fixed words, which the JSON conversions reuse, and maps a
 * raw byte to a state.
 */
#include "qx/audio/permission.hpp"

#include <nlohmann/json.hpp>

namespace qx::audio {

std::string_view permission_kind_word(PermissionKind kind) noexcept {
    return kind == PermissionKind::SystemAudio ? "systemAudio" : "microphone";
}

std::string_view permission_kind_debug(PermissionKind kind) noexcept {
    return kind == PermissionKind::SystemAudio ? "SystemAudio" : "Microphone";
}

std::string_view permission_status_word(PermissionStatus status) noexcept {
    switch (status) {
        case PermissionStatus::Granted: return "granted";
        case PermissionStatus::Denied: return "denied";
        case PermissionStatus::NotDetermined: return "notDetermined";
        // Leaves the switch for the shared return, so a value outside the enumerators also reads
        // as unknown.
        case PermissionStatus::Unknown: break;
    }
    return "unknown";
}

PermissionStatus permission_status_from_byte(std::uint8_t raw) noexcept {
    // The cast relies on the enumerators keeping the values 0 to 3; a byte such as 7 becomes
    // Unknown.
    return raw <= 3 ? static_cast<PermissionStatus>(raw) : PermissionStatus::Unknown;
}

void to_json(nlohmann::ordered_json& j, PermissionKind kind) { j = permission_kind_word(kind); }

void to_json(nlohmann::ordered_json& j, PermissionStatus status) { j = permission_status_word(status); }

}  // namespace qx::audio
