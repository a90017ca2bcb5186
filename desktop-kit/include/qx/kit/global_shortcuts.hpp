#pragma once

// The global-shortcut facility: system-wide key combinations that reach the
// application while another one has the focus, with both their press and release.
//
// Design. The interface is display-free so that the code deciding what to register is
// tested against a fake; create_x11_global_shortcuts() is the real one, over key grabs
// on the X root window (no Wayland). A shortcut is a set of modifiers and one physical
// key, named by its W3C KeyboardEvent `code` ("KeyT", "Digit1", "Space", "F5").
//
//     auto shortcuts = qx::kit::create_x11_global_shortcuts().value();
//     shortcuts->set_handler([](const Shortcut& s, ShortcutState st) { ... });
//     if (auto r = shortcuts->register_shortcut({kAlt | kSuper, "KeyT"}); !r) log(r.error());
//
// The handler runs on the facility's own event thread. A held key reports one press
// and one release: the keyboard's auto-repeat is not passed on.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qx::kit {

// Modifier bits of a Shortcut.
inline constexpr std::uint8_t kAlt = 1;
inline constexpr std::uint8_t kControl = 2;
inline constexpr std::uint8_t kShift = 4;
inline constexpr std::uint8_t kSuper = 8;

struct Shortcut {
    std::uint8_t modifiers = 0;  // kAlt | kControl | kShift | kSuper
    std::string key;             // W3C KeyboardEvent code

    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// "Alt+Super+KeyT": the modifiers in the order Control, Alt, Shift, Super, then the key.
[[nodiscard]] std::string shortcut_text(const Shortcut& shortcut);

// The modifier bit a modifier word of a shortcut text names, ASCII case ignored: ALT and
// OPTION; CTRL and CONTROL; SHIFT; SUPER, CMD, COMMAND and the "Command or Control"
// words CMDORCTRL, CMDORCONTROL, COMMANDORCTRL and COMMANDORCONTROL, which name Super.
// The one table for the registered shortcuts and the accelerators the tray shows, so
// that both mean the same keys. None for any other word.
[[nodiscard]] std::optional<std::uint8_t> modifier_of_word(std::string_view word);

enum class ShortcutState : std::uint8_t { pressed, released };

// Success, or the platform's reason as text.
using ShortcutResult = std::expected<void, std::string>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Takes the combination for this application; fails when the key is unknown here or
    // another program holds the combination already.
    virtual ShortcutResult register_shortcut(const Shortcut& shortcut) = 0;
    // Gives it back; fails when it was not registered.
    virtual ShortcutResult unregister_shortcut(const Shortcut& shortcut) = 0;
    // Receives every registered shortcut's press and release. Set it before registering.
    virtual void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) = 0;
    // Ends the service before it goes: no event arrives from then on, and a registration
    // fails. Its event thread, where it has one, has ended when this returns (unless this
    // runs on that thread). Idempotent; the destructor does it too.
    virtual void close() {}
};

// Key grabs on the default X display ($DISPLAY), with their own connection and event
// thread; the error says why no display could be used.
[[nodiscard]] std::expected<std::unique_ptr<GlobalShortcuts>, std::string> create_x11_global_shortcuts();

}  // namespace qx::kit
