#pragma once

// The tray icon's menu. The hidden "tray" page builds the menu model from the session
// state, the settings and the alerts and sends all of it with `set_tray_menu` whenever
// it changes; this side turns the model into native entries and keeps them. A model of
// the same shape as the last one (same ids, kinds and optional columns at every
// position) only changes the entries in place; any other model builds a new menu and
// attaches it to the tray icon "main".
//
// The other direction: when the user is about to open the menu the pages get
// "tray:opening" (payload null), and when they choose an entry "tray:selected" with its
// id. The page carries out the choice itself. Only ids beginning with "tray." are
// reported, since every native menu's choices reach the same handler.
//
//     auto state = std::make_shared<TrayMenuState>(facility, emit);
//     dispatcher.states().manage(ManagedState::TrayMenu, state);
//     install_tray_menu_command(dispatcher);  // commands/tray_menu_command.hpp
//     // the icon's handlers: state->on_menu_event(id), state->on_icon_event(event)
//
// In the application, create_tray() (commands/tray_menu_command.hpp) does all of this
// over the desktop kit, with create_tray_icon() below.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/app_error.hpp"
#include "qx/kit/tray.hpp"

namespace qx::kit {
class Application;
}

namespace qx::desktop {

// The status image an entry shows before its text.
enum class TrayIcon : std::uint8_t { StatusAvailable, StatusPartiallyAvailable, StatusUnavailable, StatusNone };

// One entry of the model, tagged by its JSON key `kind`.
struct TrayMenuItem {
    enum class Kind : std::uint8_t { Item, Submenu, Separator };

    Kind kind = Kind::Separator;
    std::string id;                          // item and submenu
    std::string text;                        // item and submenu
    bool enabled = false;                    // item and submenu
    std::optional<bool> checked;             // item: none has no tick column
    std::optional<std::string> accelerator;  // item: shortcut text shown beside it
    std::optional<TrayIcon> icon;            // item: ignored for check entries
    std::vector<TrayMenuItem> items;         // submenu: its entries

    friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

// The argument of `set_tray_menu`.
struct TrayMenu {
    std::vector<TrayMenuItem> items;
};

// Submenus nested deeper than this are refused by the reader.
inline constexpr std::size_t kMaxTrayMenuDepth = 32;

// Reads the command argument by the record rules (arg_reader.hpp); a missing key, a
// wrong type or an unknown `kind` refuses the whole argument.
[[nodiscard]] std::expected<TrayMenu, std::string> read_tray_menu(const nlohmann::json& value);

// Same shape: equal length and, position by position, the same kind and id, `checked`
// and `icon` set in both or in neither, and children of the same shape. Texts, flags,
// ticks, images and accelerators may differ.
[[nodiscard]] bool tray_menu_items_eq(std::span<const TrayMenuItem> old_items,
                                      std::span<const TrayMenuItem> new_items);

// Depth first: the `checked` of the first item with this id whose `checked` is set.
[[nodiscard]] std::optional<bool> find_checked(std::span<const TrayMenuItem> items, std::string_view id);

// Sends an event to every window; the error text when it could not be sent.
using TrayEmit = std::function<std::expected<void, std::string>(std::string_view event, const nlohmann::json& payload)>;
// Runs a function on the main thread and returns when it has run.
using RunOnMain = std::function<void(const std::function<void()>& fn)>;

// The native menu kept for the tray icon, and its event handlers. One per process.
class TrayMenuState {
public:
    // `run_on_main` hands native work over from other threads; empty runs it in place
    // (callers are then on the main thread already).
    TrayMenuState(std::shared_ptr<kit::TrayFacility> facility, TrayEmit emit, RunOnMain run_on_main = {});

    // The body of `set_tray_menu`: updates the menu in place when `items` has the shape
    // of the current model, else builds a new one and attaches it to the icon "main".
    // A failure is an "internal" AppError with the native operation's text, and leaves
    // the previous model in force.
    [[nodiscard]] std::expected<void, AppError> set_menu(std::vector<TrayMenuItem> items);

    // The icon's event handler: a button going down or the pointer entering (or, for
    // hosts without clicks, the menu about to open) sends "tray:opening".
    void on_icon_event(const kit::TrayIconEvent& event);
    // The menu handler: sends "tray:selected" for a chosen "tray." entry, after putting
    // a check entry's tick back to the model's value (the page decides what changes).
    void on_menu_event(const std::string& id);

    // Whether a menu is attached now; the model it was built from or last updated to.
    [[nodiscard]] bool has_menu() const;
    [[nodiscard]] std::vector<TrayMenuItem> items() const;

    enum class NativeKind : std::uint8_t { Plain, Check, Icon, Submenu };
    struct NativeRef {
        NativeKind kind;
        std::shared_ptr<kit::NativeEntry> entry;
    };
    using IdMap = std::map<std::string, NativeRef, std::less<>>;

private:
    struct Current {
        std::shared_ptr<kit::NativeMenu> menu;
        std::vector<TrayMenuItem> items;
        IdMap ids;  // every item and submenu at every depth; a shared id keeps the last built
    };

    [[nodiscard]] std::expected<void, AppError> set_menu_locked(std::vector<TrayMenuItem> items);
    void emit(std::string_view event, const nlohmann::json& payload, std::string_view failure);

    std::shared_ptr<kit::TrayFacility> facility_;
    TrayEmit emit_;
    RunOnMain run_on_main_;
    mutable std::mutex mutex_;
    std::optional<Current> current_;  // guarded by mutex_
};

// What the `set_tray_menu` body runs: the state's set_menu on the main thread (handed
// over when called elsewhere; the state's lock is taken only there).
[[nodiscard]] std::expected<void, AppError> set_tray_menu(TrayMenuState& state, TrayMenu menu);

// Start-up: creates the tray icon "main" (the product's glyph, the tooltip) over the
// desktop kit's indicator tray, with the state's handlers. `icon_dir` receives the
// icon's image file (the runtime folder; empty: the user's runtime folder under
// "io.orvandelle.desktop"). A failure is fatal to start-up. Main thread; `app` must
// outlive the state (it lives for the process).
[[nodiscard]] std::expected<std::shared_ptr<TrayMenuState>, std::string> create_tray_icon(
    kit::Application& app, std::string tooltip, std::string icon_dir = {});

// The tray glyph: 72 × 72 RGBA PNG, black on transparent.
[[nodiscard]] std::string_view tray_icon_png();

}  // namespace qx::desktop
