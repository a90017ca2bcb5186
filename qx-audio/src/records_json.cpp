/*
 * Converts plain records to JSON objects with camelCase keys. The ordered JSON type keeps
 * insertion order, so the order of the assignments is the order of the keys in the output.
 */
#include <nlohmann/json.hpp>

#include "qx/audio/accessibility_prefs.hpp"
#include "qx/audio/output_device.hpp"

namespace qx::audio {

void to_json(nlohmann::ordered_json& j, const AccessibilityPrefs& prefs) {
    // Starts from an empty object, so nothing that j held before survives.
    j = nlohmann::ordered_json::object();
    j["reduceTransparency"] = prefs.reduce_transparency;
    j["increaseContrast"] = prefs.increase_contrast;
    j["reduceMotion"] = prefs.reduce_motion;
}

void to_json(nlohmann::ordered_json& j, const OutputDevice& device) {
    j = nlohmann::ordered_json::object();
    j["uid"] = device.uid;
    j["name"] = device.name;
    // An unset optional is written as null, so the key is present either way and differs from a
    // known false.
    j["isHeadphones"] = device.is_headphones ? nlohmann::ordered_json(*device.is_headphones) : nullptr;
    j["isSystemDefault"] = device.is_system_default;
}

}  // namespace qx::audio

#include "qx/audio/meeting_app.hpp"

namespace qx::audio {

void to_json(nlohmann::ordered_json& j, const MeetingApp& app) {
    j = nlohmann::ordered_json::object();
    j["bundleId"] = app.bundle_id;
    j["name"] = app.name;
    j["pid"] = app.pid ? nlohmann::ordered_json(*app.pid) : nullptr;
    j["inCall"] = app.in_call;
    j["callStartedAtUnixMs"] =
        app.call_started_at_unix_ms ? nlohmann::ordered_json(*app.call_started_at_unix_ms) : nullptr;
    j["isBrowser"] = app.is_browser;
    j["producingAudio"] = app.producing_audio;
}

}  // namespace qx::audio
