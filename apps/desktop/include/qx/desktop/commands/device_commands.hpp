#pragma once

// The commands that look at the audio surroundings of a session: list_meeting_apps,
// get_device_status, list_output_devices and request_permission. Each runs as a task;
// every platform call that may block (device, permission and application queries)
// runs on the blocking pool while the task waits. None changes the session.
//
// get_device_status folds what it gathers into four entries the user interface
// colours, by the first condition that holds in `device_status`:
//
//     auto status = device_status({.devices = backend->devices(),
//                                  .microphone = PermissionStatus::Granted,
//                                  .session = SessionStatus::Idle});
//     // status.microphone == {Ok, "MacBook Mic", none} when an input device exists

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/audio/device_snapshot.hpp"
#include "qx/audio/meeting_app.hpp"
#include "qx/audio/permission.hpp"
#include "qx/engine/session_state.hpp"

namespace qx::desktop {

class CommandDispatcher;

// The fixed name of the virtual-microphone device that the driver publishes.
inline constexpr const char* kVirtualMicName = "Orvandelle Mic";

// How the user interface colours one entry. JSON "ok", "warning", "error", "unknown".
enum class DeviceState : std::uint8_t { Ok, Warning, Error, Unknown };

// One entry. JSON keys in this order: state, name, detail (absent values as null).
struct DeviceEntry {
    DeviceState state = DeviceState::Unknown;
    std::optional<std::string> name;    // the device or application the entry is about
    std::optional<std::string> detail;  // a dotted code for the user interface's string tables

    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// The reply of get_device_status. JSON keys in this order: microphone, output,
// meetingAudio, virtualMic.
struct DeviceStatus {
    DeviceEntry microphone;
    DeviceEntry output;
    DeviceEntry meeting_audio;
    DeviceEntry virtual_mic;

    friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

void to_json(nlohmann::ordered_json& j, const DeviceEntry& entry);
void to_json(nlohmann::ordered_json& j, const DeviceStatus& status);

// What the device check gathered, each value copied on its own.
struct DeviceFacts {
    audio::DeviceSnapshot devices;  // empty when the device query could not run
    audio::PermissionStatus microphone = audio::PermissionStatus::Unknown;
    engine::SessionStatus session = engine::SessionStatus::Idle;
    std::optional<std::string> meeting_name;       // the session's meeting application
    bool system_audio_alert = false;                // a permissionMissing alert for system audio is active
    std::vector<audio::MeetingApp> detected_apps;  // the cached list of the last listing
};

// The four entries for these facts.
[[nodiscard]] DeviceStatus device_status(const DeviceFacts& facts);

// Installs the bodies of the four commands.
void install_device_commands(CommandDispatcher& dispatcher);

}  // namespace qx::desktop
