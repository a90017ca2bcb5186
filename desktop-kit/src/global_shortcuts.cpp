#include "qx/kit/global_shortcuts.hpp"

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

}  // namespace qx::kit
