#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qx::audio {

// A playback device the user may choose for listening.
// JSON keys: uid, name, isHeadphones (null when unknown), isSystemDefault.
struct OutputDevice {
    std::string uid;                    // the device's unique identifier
    std::string name;                   // the name shown to the user
    std::optional<bool> is_headphones;  // absent when the platform cannot tell
    bool is_system_default = false;

    friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

void to_json(nlohmann::ordered_json& j, const OutputDevice& device);

}  // namespace qx::audio
