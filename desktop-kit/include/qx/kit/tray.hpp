#pragma once

// The tray facility: icons in the desktop's status area, each with one native menu of
// plain, check and image entries, submenus and separators, whose entries can be
// changed in place after the menu is attached.
//
// Design. The interface is display-free so that the code which turns a menu model
// into native entries is tested against a fake; the kit's implementation over
// libayatana-appindicator (ayatana_tray.hpp) is the real one. Every operation runs on
// the main thread. Entries are shared handles: a menu keeps the entries appended to
// it, and a caller may keep them too, to change them later.
//
//     auto menu = tray.create_menu().value();
//     auto quit = tray.create_plain("tray.quit", "Quit", true, tray.read_accelerator("Super+Q")).value();
//     (void)menu->append(quit);
//     tray.attach_menu("main", menu);   // true: the icon "main" shows it from now on
//     (void)quit->set_text("Quit now"); // changes the attached entry in place
//
// Icon events and chosen entries reach the handlers given when the icon is created.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qx::kit {

// Success, or the failing native operation's text.
using TrayResult = std::expected<void, std::string>;

// A key equivalent in the facility's own terms (key code and modifier bits), as read
// from a text such as "Ctrl+Alt+M" by TrayFacility::read_accelerator.
struct Accelerator {
    std::uint32_t key = 0;
    std::uint32_t modifiers = 0;

    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// The status images an image entry can show.
enum class StatusImage : std::uint8_t { available, partially_available, unavailable, none };

// Something that happened on a tray icon. Hosts that report no clicks of their own
// (status-notifier hosts) send menu_opening when the icon's menu is about to show.
struct TrayIconEvent {
    enum class Kind : std::uint8_t { click, double_click, enter, move, leave, menu_opening };
    enum class Button : std::uint8_t { left, right, middle };
    enum class ButtonState : std::uint8_t { up, down };

    Kind kind = Kind::click;
    Button button = Button::left;          // click and double_click
    ButtonState state = ButtonState::down;  // click
};

// One native menu entry. Operations that do not fit the entry's kind fail.
class NativeEntry {
public:
    virtual ~NativeEntry() = default;

    virtual TrayResult set_text(const std::string& text) = 0;
    virtual TrayResult set_enabled(bool enabled) = 0;
    // Shows the key equivalent beside the entry; none removes it (plain, check, image).
    virtual TrayResult set_accelerator(const std::optional<Accelerator>& accelerator) = 0;
    // Sets the tick of a check entry without reporting it as chosen.
    virtual TrayResult set_checked(bool checked) = 0;
    // Sets the image of an image entry.
    virtual TrayResult set_image(StatusImage image) = 0;
    // Appends `entry` to a submenu.
    virtual TrayResult append(const std::shared_ptr<NativeEntry>& entry) = 0;
};

// A top-level menu, attached to an icon with TrayFacility::attach_menu.
class NativeMenu {
public:
    virtual ~NativeMenu() = default;
    virtual TrayResult append(const std::shared_ptr<NativeEntry>& entry) = 0;
};

template <class T>
using TrayCreated = std::expected<std::shared_ptr<T>, std::string>;

// The native menu facility; main thread only.
class TrayFacility {
public:
    virtual ~TrayFacility() = default;

    virtual TrayCreated<NativeMenu> create_menu() = 0;
    // `id` is what the icon's menu handler reports when the entry is chosen.
    virtual TrayCreated<NativeEntry> create_plain(const std::string& id, const std::string& text, bool enabled,
                                                  const std::optional<Accelerator>& accelerator) = 0;
    virtual TrayCreated<NativeEntry> create_check(const std::string& id, const std::string& text, bool enabled,
                                                  bool checked, const std::optional<Accelerator>& accelerator) = 0;
    virtual TrayCreated<NativeEntry> create_image(const std::string& id, const std::string& text, bool enabled,
                                                  StatusImage image,
                                                  const std::optional<Accelerator>& accelerator) = 0;
    virtual TrayCreated<NativeEntry> create_submenu(const std::string& id, const std::string& text,
                                                    bool enabled) = 0;
    virtual TrayCreated<NativeEntry> create_separator() = 0;

    // Reads an accelerator text (modifier and key words joined by "+"); none when the
    // facility cannot read it.
    [[nodiscard]] virtual std::optional<Accelerator> read_accelerator(std::string_view text) const = 0;

    // Shows `menu` as the menu of the icon `icon_id`, replacing its previous one. False,
    // with nothing changed, when there is no such icon.
    virtual std::expected<bool, std::string> attach_menu(std::string_view icon_id,
                                                         const std::shared_ptr<NativeMenu>& menu) = 0;
};

}  // namespace qx::kit
