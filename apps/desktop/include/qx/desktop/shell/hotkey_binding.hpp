#pragma once

// The five hotkey actions and the text form of their bindings ("Alt+Super+T").
//
// Grammar: the text is split at every "+" (so "+" itself cannot be bound). A text
// without "+" is one key word, untrimmed. Otherwise each piece is trimmed of Unicode
// white space and read without regard to case: modifier words (ALT, OPTION; CTRL,
// CONTROL; SHIFT; SUPER, CMD, COMMAND, CMDORCTRL, CMDORCONTROL, COMMANDORCTRL,
// COMMANDORCONTROL) come first, then exactly one key word, then nothing. An empty
// piece, a piece after the key, no key or an unknown key word make the text invalid.
// A valid binding is usable when it holds Alt, Control or Super (Shift alone is not).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "qx/kit/global_shortcuts.hpp"
#include "qx/model/hotkeys.hpp"

namespace qx::desktop {

// In the member order of Hotkeys.
enum class HotkeyAction : std::uint8_t { ToggleSession, PushToTalk, ToggleOverlay, Pause, ToggleMic };

// The order in which all bindings are registered.
inline constexpr std::array<HotkeyAction, 5> kRegistrationOrder = {
    HotkeyAction::ToggleSession, HotkeyAction::ToggleMic, HotkeyAction::PushToTalk, HotkeyAction::ToggleOverlay,
    HotkeyAction::Pause};

// "toggleSession", "pushToTalk", "toggleOverlay", "pause", "toggleMic".
[[nodiscard]] std::string_view hotkey_action_word(HotkeyAction action) noexcept;

// One action's binding text, and replacing it.
[[nodiscard]] const std::string& hotkey_binding(const Hotkeys& hotkeys, HotkeyAction action) noexcept;
void set_hotkey_binding(Hotkeys& hotkeys, HotkeyAction action, std::string text);

// The shortcut the text names, or nothing when it is invalid.
[[nodiscard]] std::optional<kit::Shortcut> parse_binding(std::string_view text);
// The shortcut when the text is valid and usable.
[[nodiscard]] std::optional<kit::Shortcut> parse_usable_binding(std::string_view text);

// The argument of set_hotkey: the action and its new binding (none: the default).
struct HotkeyUpdate {
    HotkeyAction action = HotkeyAction::ToggleSession;
    std::optional<std::string> shortcut;

    friend bool operator==(const HotkeyUpdate&, const HotkeyUpdate&) = default;
};

[[nodiscard]] std::expected<HotkeyAction, std::string> read_hotkey_action(const nlohmann::json& value);
[[nodiscard]] std::expected<HotkeyUpdate, std::string> read_hotkey_update(const nlohmann::json& value);

}  // namespace qx::desktop
