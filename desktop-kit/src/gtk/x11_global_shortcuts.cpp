// Global shortcuts as passive key grabs on the X root window, over their own XCB
// connection: XCB reports each request's error to the caller (no process-wide error
// handler shared with the toolkit) and may be used from several threads.
//
// One grab per shortcut is not enough: the server compares the whole modifier state,
// so CapsLock and NumLock being on would hide the combination. Each shortcut is
// grabbed with the four lock variants, and events are matched with the locks masked.
// XKB's detectable auto-repeat turns a held key into presses without releases; the
// held set below then drops the repeated presses.
//
// A shortcut names a physical key (a KeyboardEvent `code` is a place on the keyboard,
// not the symbol printed on it), so keys are found by their XKB key name (<AC01> is
// the key right of Caps Lock whatever the layout puts on it); only keys without a
// standard name (the media keys) are found by their symbol. A new keyboard map
// (another layout, another keyboard, setxkbmap) can move keys and modifiers, so on
// every mapping change the keyboard is read again and every grab is taken anew.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
// The XKB header names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstring>
#include <expected>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qx/kit/global_shortcuts.hpp"
#include "qx/log.hpp"

namespace qx::kit {

namespace {

using Keysym = std::uint32_t;

// The X keysym of each key code the facility knows.
Keysym keysym_of(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
        return XK_a + static_cast<Keysym>(code[3] - 'A');
    }
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
        return XK_0 + static_cast<Keysym>(code[5] - '0');
    }
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
        return XK_KP_0 + static_cast<Keysym>(code[6] - '0');
    }
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int n = 0;
        for (char c : code.substr(1)) {
            if (c < '0' || c > '9') return 0;
            n = n * 10 + (c - '0');
        }
        return n >= 1 && n <= 24 ? XK_F1 + static_cast<Keysym>(n - 1) : 0;
    }
    static const std::map<std::string_view, Keysym> named = {
        {"Backquote", XK_grave},
        {"Backslash", XK_backslash},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Comma", XK_comma},
        {"Equal", XK_equal},
        {"Minus", XK_minus},
        {"Period", XK_period},
        {"Quote", XK_apostrophe},
        {"Semicolon", XK_semicolon},
        {"Slash", XK_slash},
        {"Space", XK_space},
        {"Tab", XK_Tab},
        {"Enter", XK_Return},
        {"Backspace", XK_BackSpace},
        {"CapsLock", XK_Caps_Lock},
        {"Escape", XK_Escape},
        {"Delete", XK_Delete},
        {"Insert", XK_Insert},
        {"Home", XK_Home},
        {"End", XK_End},
        {"PageUp", XK_Prior},
        {"PageDown", XK_Next},
        {"PrintScreen", XK_Print},
        {"ScrollLock", XK_Scroll_Lock},
        {"Pause", XK_Pause},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"NumLock", XK_Num_Lock},
        {"NumpadAdd", XK_KP_Add},
        {"NumpadDecimal", XK_KP_Decimal},
        {"NumpadDivide", XK_KP_Divide},
        {"NumpadEnter", XK_KP_Enter},
        {"NumpadEqual", XK_KP_Equal},
        {"NumpadMultiply", XK_KP_Multiply},
        {"NumpadSubtract", XK_KP_Subtract},
        {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
        {"AudioVolumeDown", XF86XK_AudioLowerVolume},
        {"AudioVolumeMute", XF86XK_AudioMute},
        {"MediaPlay", XF86XK_AudioPlay},
        {"MediaPause", XF86XK_AudioPause},
        {"MediaPlayPause", XF86XK_AudioPlay},
        {"MediaStop", XF86XK_AudioStop},
        {"MediaTrackNext", XF86XK_AudioNext},
        {"MediaTrackPrevious", XF86XK_AudioPrev},
    };
    auto it = named.find(code);
    return it == named.end() ? 0 : it->second;
}

// The XKB name of the physical key a code names (the names of the standard keycode
// sets: rows AE to AB counted from the left); empty for keys without a standard name.
std::string xkb_key_name(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> rows = {
            {{"QWERTYUIOP", "AD"}, {"ASDFGHJKL", "AC"}, {"ZXCVBNM", "AB"}}};
        for (const auto& [letters, row] : rows) {
            if (auto at = letters.find(code[3]); at != std::string_view::npos) {
                return fmt::format("{}{:02}", row, at + 1);
            }
        }
        return {};
    }
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
        return fmt::format("AE{:02}", code[5] == '0' ? 10 : code[5] - '0');
    }
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
        return fmt::format("KP{}", code[6]);
    }
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int n = 0;
        for (char c : code.substr(1)) {
            if (c < '0' || c > '9') return {};
            n = n * 10 + (c - '0');
        }
        return n >= 1 && n <= 24 ? fmt::format("FK{:02}", n) : std::string();
    }
    static const std::map<std::string_view, std::string_view> named = {
        {"Backquote", "TLDE"},     {"Minus", "AE11"},        {"Equal", "AE12"},      {"BracketLeft", "AD11"},
        {"BracketRight", "AD12"},  {"Backslash", "BKSL"},    {"Semicolon", "AC10"},  {"Quote", "AC11"},
        {"Comma", "AB08"},         {"Period", "AB09"},       {"Slash", "AB10"},      {"Space", "SPCE"},
        {"Tab", "TAB"},            {"Enter", "RTRN"},        {"Backspace", "BKSP"},  {"CapsLock", "CAPS"},
        {"Escape", "ESC"},         {"Delete", "DELE"},       {"Insert", "INS"},      {"Home", "HOME"},
        {"End", "END"},            {"PageUp", "PGUP"},       {"PageDown", "PGDN"},   {"PrintScreen", "PRSC"},
        {"ScrollLock", "SCLK"},    {"Pause", "PAUS"},        {"ArrowUp", "UP"},      {"ArrowDown", "DOWN"},
        {"ArrowLeft", "LEFT"},     {"ArrowRight", "RGHT"},   {"NumLock", "NMLK"},    {"NumpadAdd", "KPAD"},
        {"NumpadDecimal", "KPDL"}, {"NumpadDivide", "KPDV"}, {"NumpadEnter", "KPEN"}, {"NumpadEqual", "KPEQ"},
        {"NumpadMultiply", "KPMU"}, {"NumpadSubtract", "KPSU"}, {"AudioVolumeUp", "VOL+"},
        {"AudioVolumeDown", "VOL-"}, {"AudioVolumeMute", "MUTE"},
    };
    auto it = named.find(code);
    return it == named.end() ? std::string() : std::string(it->second);
}

constexpr std::string_view k_log_target = "qx_kit::shortcuts";

// Why the server refused a grab of `shortcut` with the X error `error_code`.
std::string grab_refusal(const Shortcut& shortcut, int error_code) {
    if (error_code == XCB_ACCESS) return fmt::format("{} is already taken by another program", shortcut_text(shortcut));
    return fmt::format("grabbing {} failed (X error {})", shortcut_text(shortcut), error_code);
}

constexpr std::uint16_t kXShift = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t kXLock = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t kXControl = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t kXAlt = XCB_MOD_MASK_1;
constexpr std::uint16_t kXSuper = XCB_MOD_MASK_4;

std::uint16_t x_modifiers(std::uint8_t modifiers) {
    std::uint16_t m = 0;
    if ((modifiers & kAlt) != 0) m |= kXAlt;
    if ((modifiers & kControl) != 0) m |= kXControl;
    if ((modifiers & kShift) != 0) m |= kXShift;
    if ((modifiers & kSuper) != 0) m |= kXSuper;
    return m;
}

class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    X11GlobalShortcuts(xcb_connection_t* conn, xcb_window_t root, std::array<int, 2> wake)
        : conn_(conn), root_(root), wake_(wake) {
        use_xkb();
        read_keyboard();
        thread_ = std::thread([this] { run(); });
    }

    ~X11GlobalShortcuts() override {
        close();
        if (thread_.joinable()) {
            if (std::this_thread::get_id() == thread_.get_id()) {
                // The handler let go of the last owner: the event thread is destroying its
                // own object. It cannot join itself; it ends as soon as the handler returns,
                // without touching this object again (see run()).
                *destroyed_ = true;
                thread_.detach();
            } else {
                thread_.join();
            }
        }
        ::close(wake_[0]);
        ::close(wake_[1]);
        xcb_disconnect(conn_);
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            if (std::exchange(closed_, true)) return;
            handler_.reset();
        }
        stopping_.store(true);
        wake_event_thread();
        // Joined even when it has ended already (its connection broke with the display),
        // so that no thread is left behind. On the event thread itself (a handler closing
        // the service) it ends once the handler returns, and the destructor joins it.
        if (std::this_thread::get_id() != thread_.get_id() && thread_.joinable()) thread_.join();
    }

    X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
    X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

    ShortcutResult register_shortcut(const Shortcut& shortcut) override {
        const WakeAfter wake(*this);
        // Under the lock throughout, so that a re-grab after a mapping change never
        // meets a half-made registration.
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(std::string("the global shortcuts are closed"));
        const auto code = keycode_of(shortcut.key);
        if (code == 0) return std::unexpected(fmt::format("the key {} is not on this keyboard", shortcut.key));
        const auto mods = x_modifiers(shortcut.modifiers);
        for (const auto& g : grabs_) {
            if (g.shortcut == shortcut) {
                return std::unexpected(fmt::format("{} is already registered", shortcut_text(shortcut)));
            }
        }
        if (auto grabbed = grab(code, mods); !grabbed) return std::unexpected(grab_refusal(shortcut, grabbed.error()));
        grabs_.push_back({shortcut, code, mods});
        return {};
    }

    ShortcutResult unregister_shortcut(const Shortcut& shortcut) override {
        const WakeAfter wake(*this);
        std::lock_guard lock(mutex_);
        auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.shortcut == shortcut; });
        if (it == grabs_.end()) return std::unexpected(fmt::format("{} is not registered", shortcut_text(shortcut)));
        const Grab gone = *it;
        grabs_.erase(it);
        held_.erase(gone.keycode);
        ungrab(gone.keycode, gone.mods);
        // A round trip, so that the server has released the keys when this returns and
        // another client (or a new binding) may take them at once.
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        return {};
    }

    void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::make_shared<std::function<void(const Shortcut&, ShortcutState)>>(std::move(handler));
    }

private:
    // Wakes the event thread once this thread's requests on the connection are done.
    // Waiting for their replies, XCB reads whatever the server sent meanwhile, events
    // included, into its queue; the event thread, asleep on the socket (now empty),
    // would find a key press there only when the next event came, the key's release.
    class WakeAfter {
    public:
        explicit WakeAfter(X11GlobalShortcuts& owner) : owner_(owner) {}
        ~WakeAfter() { owner_.wake_event_thread(); }
        WakeAfter(const WakeAfter&) = delete;
        WakeAfter& operator=(const WakeAfter&) = delete;

    private:
        X11GlobalShortcuts& owner_;
    };

    // One byte down the wake pipe; a full pipe already holds a wake-up.
    void wake_event_thread() {
        const char wake = 'w';
        (void)!::write(wake_[1], &wake, 1);
    }

    struct Grab {
        Shortcut shortcut;
        xcb_keycode_t keycode = 0;
        std::uint16_t mods = 0;
        bool off_logged = false;  // off since a map change, and logged so; retried quietly
    };

    [[nodiscard]] std::array<std::uint16_t, 4> lock_variants() const {
        return {0, kXLock, num_lock_, static_cast<std::uint16_t>(kXLock | num_lock_)};
    }

    // Grabs the key with the modifiers in every lock variant; on failure gives back what
    // it took and answers the X error code. Called under mutex_.
    std::expected<void, int> grab(xcb_keycode_t code, std::uint16_t mods) {
        std::vector<std::uint16_t> done;
        for (auto variant : lock_variants()) {
            auto cookie = xcb_grab_key_checked(conn_, 1, root_, static_cast<std::uint16_t>(mods | variant), code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
                const int error_code = error->error_code;
                std::free(error);
                for (auto v : done) xcb_ungrab_key(conn_, code, root_, static_cast<std::uint16_t>(mods | v));
                xcb_flush(conn_);
                return std::unexpected(error_code);
            }
            done.push_back(variant);
        }
        return {};
    }

    // Called under mutex_.
    void ungrab(xcb_keycode_t code, std::uint16_t mods) {
        for (auto variant : lock_variants()) {
            xcb_ungrab_key(conn_, code, root_, static_cast<std::uint16_t>(mods | variant));
        }
        xcb_flush(conn_);
    }

    // The keyboard map may have changed: a grab whose key moved (or every grab, when
    // NumLock moved to another modifier) is given back and taken again where the new
    // map puts it. The server also reports a change when only the typing device
    // switches; then nothing moved and nothing is touched. A key the new map lacks, or a
    // grab the server refuses there (another program holds that combination), stays
    // ungrabbed until a later map gives it a key again; the log says which shortcut went
    // off and why, once until it is on again (every later map change tries it again: a
    // burst of them, a change of typing device). Runs on the event thread.
    void keyboard_changed() {
        std::lock_guard lock(mutex_);
        const auto old_variants = lock_variants();
        read_keyboard();
        const bool locks_moved = lock_variants() != old_variants;
        for (auto& g : grabs_) {
            const auto code = keycode_of(g.shortcut.key);
            if (code == g.keycode && !locks_moved) continue;
            if (g.keycode != 0) {
                for (auto variant : old_variants) {
                    xcb_ungrab_key(conn_, g.keycode, root_, static_cast<std::uint16_t>(g.mods | variant));
                }
                held_.erase(g.keycode);
            }
            g.keycode = 0;
            if (code == 0) {
                if (!std::exchange(g.off_logged, true)) {
                    log::warn(k_log_target, "shortcut is off: its key is not on the new keyboard map",
                              {{"shortcut", log::Display{shortcut_text(g.shortcut)}}});
                }
            } else if (auto grabbed = grab(code, g.mods); !grabbed) {
                if (!std::exchange(g.off_logged, true)) {
                    log::warn(k_log_target, "shortcut is off: it could not be grabbed again on the new keyboard map",
                              {{"shortcut", log::Display{shortcut_text(g.shortcut)}},
                               {"error", log::Display{grab_refusal(g.shortcut, grabbed.error())}}});
                }
            } else {
                g.keycode = code;
                g.off_logged = false;
            }
        }
        xcb_flush(conn_);
    }

    // The keyboard map (keysyms and XKB names of each key code) and the modifier that
    // NumLock sets. Called under mutex_, or before the event thread starts.
    void read_keyboard() {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        min_keycode_ = setup->min_keycode;
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, min_keycode_, count),
                                                     nullptr);
        if (reply != nullptr) {
            per_code_ = reply->keysyms_per_keycode;
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
            std::free(reply);
        }
        num_lock_ = XCB_MOD_MASK_2;
        const auto num_lock_code = keycode_of_sym(XK_Num_Lock);
        auto* mods = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr);
        if (mods != nullptr && num_lock_code != 0) {
            const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
            for (int m = 0; m < 8; ++m) {
                for (int k = 0; k < mods->keycodes_per_modifier; ++k) {
                    if (codes[m * mods->keycodes_per_modifier + k] == num_lock_code) {
                        num_lock_ = static_cast<std::uint16_t>(1U << m);
                    }
                }
            }
        }
        std::free(mods);
        read_key_names();
    }

    // The key code of each XKB key name (aliases included); empty without XKB.
    void read_key_names() {
        key_names_.clear();
        if (!xkb_) return;
        constexpr std::uint32_t which = XCB_XKB_NAME_DETAIL_KEY_NAMES | XCB_XKB_NAME_DETAIL_KEY_ALIASES;
        auto* reply = xcb_xkb_get_names_reply(conn_, xcb_xkb_get_names(conn_, XCB_XKB_ID_USE_CORE_KBD, which), nullptr);
        if (reply == nullptr) return;
        xcb_xkb_get_names_value_list_t list{};
        xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(reply), reply->nTypes, reply->indicators,
                                            reply->virtualMods, reply->groupNames, reply->nKeys, reply->nKeyAliases,
                                            reply->nRadioGroups, reply->which, &list);
        const auto name_of = [](const char* four) { return std::string(four, ::strnlen(four, 4)); };
        for (int i = 0; i < reply->nKeys && list.keyNames != nullptr; ++i) {
            auto name = name_of(list.keyNames[i].name);
            if (!name.empty()) key_names_.try_emplace(std::move(name), static_cast<xcb_keycode_t>(reply->firstKey + i));
        }
        for (int i = 0; i < reply->nKeyAliases && list.keyAliases != nullptr; ++i) {
            auto real = key_names_.find(name_of(list.keyAliases[i].real));
            if (real != key_names_.end()) key_names_.try_emplace(name_of(list.keyAliases[i].alias), real->second);
        }
        std::free(reply);
    }

    [[nodiscard]] xcb_keycode_t keycode_of_sym(Keysym sym) const {
        if (sym == 0 || per_code_ == 0) return 0;
        // The unshifted column first, so that a symbol on several keys takes its own key.
        for (std::size_t column = 0; column < per_code_; ++column) {
            for (std::size_t i = column; i < keysyms_.size(); i += per_code_) {
                if (keysyms_[i] == sym) return static_cast<xcb_keycode_t>(min_keycode_ + i / per_code_);
            }
        }
        return 0;
    }

    // The physical key by its XKB name; by its symbol for keys without a standard name
    // or without XKB.
    [[nodiscard]] xcb_keycode_t keycode_of(std::string_view code) const {
        if (auto name = xkb_key_name(code); !name.empty() && !key_names_.empty()) {
            auto it = key_names_.find(name);
            return it == key_names_.end() ? 0 : it->second;
        }
        return keycode_of_sym(keysym_of(code));
    }

    // XKB: detectable auto-repeat, and the events of a new keyboard map.
    void use_xkb() {
        auto* use = xcb_xkb_use_extension_reply(conn_, xcb_xkb_use_extension(conn_, 1, 0), nullptr);
        const bool supported = use != nullptr && use->supported != 0;
        std::free(use);
        if (!supported) return;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_xkb_id);
        if (ext == nullptr || ext->present == 0) return;
        xkb_ = true;
        xkb_event_ = ext->first_event;
        constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        std::free(xcb_xkb_per_client_flags_reply(
            conn_, xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
        constexpr std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        constexpr std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                        XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_VIRTUAL_MODS;
        xcb_xkb_select_events(conn_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
        xcb_flush(conn_);
    }

    // Whether the event says that the keyboard map changed.
    [[nodiscard]] bool is_mapping_change(const xcb_generic_event_t* event) const {
        const auto type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            return reinterpret_cast<const xcb_mapping_notify_event_t*>(event)->request != XCB_MAPPING_POINTER;
        }
        if (!xkb_ || type != xkb_event_) return false;
        const auto xkb_type = reinterpret_cast<const std::uint8_t*>(event)[1];  // the XKB event's own type
        return xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY;
    }

    // The event thread: waits on the connection and on the wake pipe, which says that
    // another thread's request may have queued events, or that the object is going.
    void run() {
        bool destroyed = false;
        destroyed_ = &destroyed;
        pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            // A burst of mapping events (setxkbmap sends several) costs one re-grab.
            bool changed = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
                if (is_mapping_change(event)) {
                    changed = true;
                } else {
                    deliver(event);
                }
                std::free(event);
                if (destroyed) return;  // the handler destroyed this object
            }
            if (changed) {
                keyboard_changed();
                continue;  // the re-grab's replies may have queued more events
            }
            if (xcb_connection_has_error(conn_) != 0) return;
            if (::poll(fds, 2, -1) < 0) continue;
            if ((fds[1].revents & POLLIN) != 0) {
                char drained[64];
                while (::read(wake_[0], drained, sizeof drained) > 0) {
                }
                if (stopping_.load()) return;
            }
        }
    }

    void deliver(const xcb_generic_event_t* event) {
        const auto type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        const bool pressed = type == XCB_KEY_PRESS;
        const auto mods = static_cast<std::uint16_t>(key->state & (kXShift | kXControl | kXAlt | kXSuper));
        Shortcut shortcut;
        std::shared_ptr<std::function<void(const Shortcut&, ShortcutState)>> handler;
        {
            std::lock_guard lock(mutex_);
            if (pressed) {
                auto it = std::find_if(grabs_.begin(), grabs_.end(),
                                       [&](const Grab& g) { return g.keycode == key->detail && g.mods == mods; });
                if (it == grabs_.end()) return;
                // A press while held is the keyboard's auto-repeat.
                if (!held_.emplace(key->detail, it->shortcut).second) return;
                shortcut = it->shortcut;
            } else {
                // The release ends what the press began, whatever modifiers are let go first.
                auto it = held_.find(key->detail);
                if (it == held_.end()) return;
                shortcut = it->second;
                held_.erase(it);
            }
            handler = handler_;
        }
        if (handler && *handler) (*handler)(shortcut, pressed ? ShortcutState::pressed : ShortcutState::released);
    }

    xcb_connection_t* conn_;
    xcb_window_t root_;
    std::array<int, 2> wake_;     // non-blocking at both ends, close-on-exec
    std::atomic<bool> stopping_{false};  // raised by close() before its wake-up
    bool xkb_ = false;             // the XKB extension is in use; set before the thread starts
    std::uint8_t xkb_event_ = 0;   // XKB's event code; set before the thread starts

    std::mutex mutex_;
    xcb_keycode_t min_keycode_ = 8;                             // guarded by mutex_
    std::size_t per_code_ = 0;                                  // guarded by mutex_
    std::vector<xcb_keysym_t> keysyms_;                         // guarded by mutex_
    std::map<std::string, xcb_keycode_t, std::less<>> key_names_;  // guarded by mutex_
    std::uint16_t num_lock_ = XCB_MOD_MASK_2;                   // guarded by mutex_
    std::vector<Grab> grabs_;                                   // guarded by mutex_; keycode 0: not grabbed now
    std::map<xcb_keycode_t, Shortcut> held_;                     // guarded by mutex_
    std::shared_ptr<std::function<void(const Shortcut&, ShortcutState)>> handler_;  // guarded by mutex_
    bool closed_ = false;                                       // guarded by mutex_
    std::thread thread_;
    // Set by the event thread when it starts: a flag on its own stack that the destructor
    // raises when it runs on the event thread itself (read and written by that thread only).
    bool* destroyed_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> create_x11_global_shortcuts() {
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn) != 0) {
        xcb_disconnect(conn);
        return std::unexpected(std::string("no X display to register global shortcuts with"));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        xcb_disconnect(conn);
        return std::unexpected(std::string("the X display has no such screen"));
    }
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_NONBLOCK | O_CLOEXEC) != 0) {
        xcb_disconnect(conn);
        return std::unexpected(std::string("could not create the shortcut thread's pipe"));
    }
    return std::make_unique<X11GlobalShortcuts>(conn, it.data->root, wake);
}

}  // namespace qx::kit
