#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qx {

// The global shortcut of each action, as text bindings ("Alt+Super+T"); stored as
// they are, never parsed here. JSON keys in this order: toggleSession, pushToTalk,
// toggleOverlay, pause, toggleMic (optional on read: absent reads
// default_toggle_mic()). A default-constructed record holds the default bindings.
struct Hotkeys {
    std::string toggle_session = "Alt+Super+T";
    std::string push_to_talk = "Alt+Space";
    std::string toggle_overlay = "Alt+Super+S";
    std::string pause = "Alt+Super+P";
    std::string toggle_mic = "Ctrl+Alt+M";

    // The five default bindings (the same as a default-constructed record).
    [[nodiscard]] static Hotkeys defaults() { return Hotkeys{}; }

    friend bool operator==(const Hotkeys&, const Hotkeys&) = default;
};

// The binding `toggleMic` takes when a record is read without it: "Ctrl+Alt+M".
[[nodiscard]] inline std::string default_toggle_mic() { return "Ctrl+Alt+M"; }

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const Hotkeys& value);
[[nodiscard]] std::expected<Hotkeys, std::string> hotkeys_from_json(const nlohmann::json& value);

}  // namespace qx
