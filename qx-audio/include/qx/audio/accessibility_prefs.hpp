#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qx::audio {

// The user's accessibility preferences as the platform reports them; all false when
// the platform cannot be asked. JSON keys: reduceTransparency, increaseContrast,
// reduceMotion.
struct AccessibilityPrefs {
    bool reduce_transparency = false;
    bool increase_contrast = false;
    bool reduce_motion = false;

    friend bool operator==(const AccessibilityPrefs&, const AccessibilityPrefs&) = default;
};

void to_json(nlohmann::ordered_json& j, const AccessibilityPrefs& prefs);

}  // namespace qx::audio
