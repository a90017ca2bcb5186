#pragma once

#include <optional>
#include <string>

namespace qx::audio {

// What the backend knows of the audio devices at one moment. A backend that cannot
// query the devices answers the default-constructed (empty) snapshot.
struct DeviceSnapshot {
    std::optional<std::string> default_input_name;   // the default input device's name
    std::optional<std::string> default_output_name;  // the default output device's name
    std::optional<bool> output_is_headphones;        // absent when the platform cannot tell
    bool virtual_mic_installed = false;  // both devices of the virtual-microphone driver exist
    bool virtual_mic_in_use = false;     // some application records from the virtual mic; implies installed
    bool virtual_mic_feed_in_use = false;  // an application plays into the virtual mic's feed

    friend bool operator==(const DeviceSnapshot&, const DeviceSnapshot&) = default;
};

}  // namespace qx::audio
