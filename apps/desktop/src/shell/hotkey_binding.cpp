/*
 * Parses shortcut text into modifier bits and one W3C key code, and gives access to the text bound
 * to each hotkey action. Text is split at plus signs, and each piece is upper-cased and tried as a
 * modifier before it is tried as a key. A stricter parser on top of this also demands certain
 * modifiers. The JSON readers take action words from the same table that names the actions.
 */
#include "qx/desktop/shell/hotkey_binding.hpp"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qx/desktop/common/arg_reader.hpp"
#include "qx/json.hpp"
#include "qx/unicode.hpp"

namespace qx::desktop {

namespace {

// hotkey_action_word() indexes this array with the enum's numeric value, so the order here has to
// match the order of HotkeyAction.
constexpr std::array<std::string_view, 5> kActionWords = {"toggleSession", "pushToTalk", "toggleOverlay", "pause",
                                                          "toggleMic"};

// Changes only the letters a to z, whatever the locale; other bytes, such as those of UTF-8
// sequences, pass through as they are.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The W3C code of an upper-cased key word, or nothing.
std::optional<std::string> key_code_of(const std::string& word) {
    // The exact length test comes first, so w[prefix] is in range, and it also rejects longer
    // tails: NUM7 passes with prefix 3, NUM12 does not.
    const auto digit_tail = [](std::string_view w, std::size_t prefix) {
        return w.size() == prefix + 1 && w[prefix] >= '0' && w[prefix] <= '9';
    };
    if (word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z') return "Key" + word;
    if (word.size() == 4 && word.starts_with("KEY") && word[3] >= 'A' && word[3] <= 'Z') return "Key" + word.substr(3);
    if (digit_tail(word, 0)) return "Digit" + word;
    if (digit_tail(word, 5) && word.starts_with("DIGIT")) return "Digit" + word.substr(5);
    if (digit_tail(word, 3) && word.starts_with("NUM")) return "Numpad" + word.substr(3);
    if (digit_tail(word, 6) && word.starts_with("NUMPAD")) return "Numpad" + word.substr(6);
    // Accepts F1 to F24. For F12, n starts as 1 and becomes 1 * 10 + 2 = 12; F25 is refused by the
    // limit. F0 and F05 do not enter this branch because the first digit must be 1 to 9, and they
    // are not in the table below either. A lone F was already taken as a letter.
    if (word.size() >= 2 && word.size() <= 3 && word[0] == 'F' && word[1] >= '1' && word[1] <= '9') {
        int n = word[1] - '0';
        if (word.size() == 3) {
            if (word[2] < '0' || word[2] > '9') return std::nullopt;
            n = n * 10 + (word[2] - '0');
        }
        if (n <= 24) return "F" + std::to_string(n);
        return std::nullopt;
    }
    // Keys must be upper case, since the word arrives upper-cased. Several spellings lead to one
    // code, so ESC and ESCAPE give equal shortcuts. The plus sign has no entry because
    // parse_binding() uses it as the separator; NUMPLUS and its variants name the numpad key.
    static const std::map<std::string_view, std::string_view> named = {
        {"`", "Backquote"},
        {"BACKQUOTE", "Backquote"},
        {"\\", "Backslash"},
        {"BACKSLASH", "Backslash"},
        {"[", "BracketLeft"},
        {"BRACKETLEFT", "BracketLeft"},
        {"]", "BracketRight"},
        {"BRACKETRIGHT", "BracketRight"},
        {",", "Comma"},
        {"COMMA", "Comma"},
        {"=", "Equal"},
        {"EQUAL", "Equal"},
        {"-", "Minus"},
        {"MINUS", "Minus"},
        {".", "Period"},
        {"PERIOD", "Period"},
        {"'", "Quote"},
        {"QUOTE", "Quote"},
        {";", "Semicolon"},
        {"SEMICOLON", "Semicolon"},
        {"/", "Slash"},
        {"SLASH", "Slash"},
        {"SPACE", "Space"},
        {"TAB", "Tab"},
        {"ENTER", "Enter"},
        {"BACKSPACE", "Backspace"},
        {"CAPSLOCK", "CapsLock"},
        {"ESC", "Escape"},
        {"ESCAPE", "Escape"},
        {"DELETE", "Delete"},
        {"INSERT", "Insert"},
        {"HOME", "Home"},
        {"END", "End"},
        {"PAGEUP", "PageUp"},
        {"PAGEDOWN", "PageDown"},
        {"PRINTSCREEN", "PrintScreen"},
        {"SCROLLLOCK", "ScrollLock"},
        {"PAUSE", "Pause"},
        {"PAUSEBREAK", "Pause"},
        {"UP", "ArrowUp"},
        {"ARROWUP", "ArrowUp"},
        {"DOWN", "ArrowDown"},
        {"ARROWDOWN", "ArrowDown"},
        {"LEFT", "ArrowLeft"},
        {"ARROWLEFT", "ArrowLeft"},
        {"RIGHT", "ArrowRight"},
        {"ARROWRIGHT", "ArrowRight"},
        {"NUMLOCK", "NumLock"},
        {"NUMADD", "NumpadAdd"},
        {"NUMPADADD", "NumpadAdd"},
        {"NUMPLUS", "NumpadAdd"},
        {"NUMPADPLUS", "NumpadAdd"},
        {"NUMDECIMAL", "NumpadDecimal"},
        {"NUMPADDECIMAL", "NumpadDecimal"},
        {"NUMDIVIDE", "NumpadDivide"},
        {"NUMPADDIVIDE", "NumpadDivide"},
        {"NUMENTER", "NumpadEnter"},
        {"NUMPADENTER", "NumpadEnter"},
        {"NUMEQUAL", "NumpadEqual"},
        {"NUMPADEQUAL", "NumpadEqual"},
        {"NUMMULTIPLY", "NumpadMultiply"},
        {"NUMPADMULTIPLY", "NumpadMultiply"},
        {"NUMSUBTRACT", "NumpadSubtract"},
        {"NUMPADSUBTRACT", "NumpadSubtract"},
        {"VOLUMEUP", "AudioVolumeUp"},
        {"AUDIOVOLUMEUP", "AudioVolumeUp"},
        {"VOLUMEDOWN", "AudioVolumeDown"},
        {"AUDIOVOLUMEDOWN", "AudioVolumeDown"},
        {"VOLUMEMUTE", "AudioVolumeMute"},
        {"AUDIOVOLUMEMUTE", "AudioVolumeMute"},
        {"MEDIAPLAY", "MediaPlay"},
        {"MEDIAPAUSE", "MediaPause"},
        {"MEDIAPLAYPAUSE", "MediaPlayPause"},
        {"MEDIASTOP", "MediaStop"},
        {"MEDIATRACKNEXT", "MediaTrackNext"},
        {"MEDIATRACKPREV", "MediaTrackPrevious"},
        {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
    };
    auto it = named.find(word);
    if (it == named.end()) return std::nullopt;
    return std::string(it->second);
}

}  // namespace

std::string_view hotkey_action_word(HotkeyAction action) noexcept {
    return kActionWords[static_cast<std::size_t>(action)];
}

namespace {

// Being a template on the Hotkeys type, this one switch serves both the const getter and the
// setter: the returned reference is const exactly when the argument is.
template <class H>
auto& binding_of(H& hotkeys, HotkeyAction action) noexcept {
    switch (action) {
        case HotkeyAction::ToggleSession: return hotkeys.toggle_session;
        case HotkeyAction::PushToTalk: return hotkeys.push_to_talk;
        case HotkeyAction::ToggleOverlay: return hotkeys.toggle_overlay;
        case HotkeyAction::Pause: return hotkeys.pause;
        // Leaves the switch for the final return, so that the function has a result on every path.
        case HotkeyAction::ToggleMic: break;
    }
    return hotkeys.toggle_mic;
}

}  // namespace

const std::string& hotkey_binding(const Hotkeys& hotkeys, HotkeyAction action) noexcept {
    return binding_of(hotkeys, action);
}

void set_hotkey_binding(Hotkeys& hotkeys, HotkeyAction action, std::string text) {
    binding_of(hotkeys, action) = std::move(text);
}

// Returns nothing unless the text has exactly one key, placed last. Text without a plus must be a
// key and gets no modifiers; it is not trimmed, so "F5" parses but " F5" does not, while pieces
// around a plus may have spaces.
std::optional<kit::Shortcut> parse_binding(std::string_view text) {
    if (text.find('+') == std::string_view::npos) {
        auto code = key_code_of(upper_ascii(text));
        if (!code) return std::nullopt;
        return kit::Shortcut{0, std::move(*code)};
    }
    kit::Shortcut out;
    bool have_key = false;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('+', start);
        // For the last piece end is npos, and end - start is then larger than what remains; substr
        // cuts it to the rest of the text.
        const auto piece = upper_ascii(unicode::trim(text.substr(start, end - start)));
        // An empty piece comes from a leading, trailing or doubled plus. The have_key test refuses
        // anything after the key, so "A+B" fails at B, and a modifier after the key fails as well.
        if (piece.empty() || have_key) return std::nullopt;
        if (auto modifier = kit::modifier_of_word(piece)) {
            out.modifiers |= *modifier;
        } else {
            auto code = key_code_of(piece);
            if (!code) return std::nullopt;
            out.key = std::move(*code);
            have_key = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Reached without a key when every piece was a modifier.
    if (!have_key) return std::nullopt;
    return out;
}

// Demands at least one of Alt, Control or Super. F5 by itself satisfies parse_binding() but is
// turned down here.
std::optional<kit::Shortcut> parse_usable_binding(std::string_view text) {
    auto shortcut = parse_binding(text);
    if (!shortcut || (shortcut->modifiers & (kit::kAlt | kit::kControl | kit::kSuper)) == 0) return std::nullopt;
    return shortcut;
}

std::expected<HotkeyAction, std::string> read_hotkey_action(const nlohmann::json& value) {
    return read_enum<HotkeyAction>(value, kActionWords);
}

std::expected<HotkeyUpdate, std::string> read_hotkey_update(const nlohmann::json& value) {
    // The callback below receives a field's position in this list, so reordering the entries means
    // changing its index test too.
    static constexpr RecordField kFields[] = {{"action"}, {"shortcut", Presence::Nullable}};
    HotkeyUpdate out;
    auto err = read_record(value, {"HotkeyUpdate", kFields}, [&](std::size_t i, const nlohmann::json& v) {
        if (i == 0) return assign(out.action, read_hotkey_action(v));
        // The shortcut may be null in the JSON, and its text is only read as a string here, not
        // parsed as a binding.
        return assign_nullable(out.shortcut, v, json::read<std::string>);
    });
    return finish(std::move(err), out);
}

}  // namespace qx::desktop
