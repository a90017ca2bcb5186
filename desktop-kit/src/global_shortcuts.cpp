/*
 * Converts between modifier words and modifier bits for keyboard shortcuts. shortcut_text writes
 * the modifiers in one fixed order, so equal shortcuts give equal texts: Shift and Control with
 * key K always read Ctrl+Shift+K.
 */
#include "qx/kit/global_shortcuts.hpp"

#include <array>
#include <utility>

namespace qx::kit {

std::string shortcut_text(const Shortcut& shortcut) {
    std::string out;
    const auto add = [&](std::uint8_t bit, const char* word) {
        if ((shortcut.modifiers & bit) != 0) {
            out += word;
            out += '+';
        }
    };
    add(kControl, "Ctrl");
    add(kAlt, "Alt");
    add(kShift, "Shift");
    add(kSuper, "Super");
    return out + shortcut.key;
}

// Letter case is ignored for ASCII letters, and an unknown word gives no value. The words that
// offer a choice, such as CmdOrCtrl, mean Super here, not Control.
std::optional<std::uint8_t> modifier_of_word(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 12> kWords = {{
        {"ALT", kAlt},
        {"OPTION", kAlt},
        {"CTRL", kControl},
        {"CONTROL", kControl},
        {"SHIFT", kShift},
        {"SUPER", kSuper},
        {"CMD", kSuper},
        {"COMMAND", kSuper},
        {"CMDORCTRL", kSuper},
        {"CMDORCONTROL", kSuper},
        {"COMMANDORCTRL", kSuper},
        {"COMMANDORCONTROL", kSuper},
    }};
    std::string upper(word);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const auto& [name, bit] : kWords) {
        if (upper == name) return bit;
    }
    return std::nullopt;
}

}  // namespace qx::kit
