#pragma once

// The tray facility over libayatana-appindicator with GTK 3 menus.
//
// Design. Each icon is an application indicator: its image is the PNG given at
// creation, written into `icon_dir` (the user's runtime folder) because indicators
// name their image by file; its menu is a GtkMenu that the indicator exports to the
// desktop's status-notifier host (or shows itself where there is none). Menu entries
// are GtkMenuItems: check entries are GtkCheckMenuItems, image entries GtkImageMenuItems
// with the freedesktop status icons, accelerators are visible accelerators of an accel
// group that no window uses (they are shown, never triggered).
//
// Indicators report no clicks. An icon therefore reports TrayIconEvent::menu_opening
// when its menu is about to show (the host's about-to-show request, or the menu being
// popped up where the indicator shows it itself). A chosen entry's id goes to the menu
// handler of every icon, as the desktop reports the choices of all native menus.
//
//     qx::kit::AyatanaTray tray;   // after GTK is initialised (the Application does it)
//     tray.create_icon({.id = "main", .icon_png = png, .tooltip = "Orvandelle",
//                       .icon_dir = runtime_dir, .on_menu_event = chosen, .on_icon_event = event});
//
// Main thread only, like every GTK call.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qx/kit/tray.hpp"

namespace qx::kit {

struct TrayIconOptions {
    std::string id;                 // the icon's id, which attach_menu names
    std::string_view icon_png;      // the image's PNG bytes; must decode
    std::string tooltip;
    std::string icon_dir;           // where the image file goes; created when missing
    std::function<void(const std::string& entry_id)> on_menu_event;
    std::function<void(const TrayIconEvent& event)> on_icon_event;
};

class AyatanaTray final : public TrayFacility {
public:
    AyatanaTray();
    ~AyatanaTray() override;
    AyatanaTray(const AyatanaTray&) = delete;
    AyatanaTray& operator=(const AyatanaTray&) = delete;

    // Creates the icon with an empty menu. Fails when the id is taken, the image does
    // not decode or its file cannot be written.
    TrayResult create_icon(TrayIconOptions options);
    [[nodiscard]] bool has_icon(std::string_view id) const;

    TrayCreated<NativeMenu> create_menu() override;
    TrayCreated<NativeEntry> create_plain(const std::string& id, const std::string& text, bool enabled,
                                          const std::optional<Accelerator>& accelerator) override;
    TrayCreated<NativeEntry> create_check(const std::string& id, const std::string& text, bool enabled, bool checked,
                                          const std::optional<Accelerator>& accelerator) override;
    TrayCreated<NativeEntry> create_image(const std::string& id, const std::string& text, bool enabled,
                                          StatusImage image, const std::optional<Accelerator>& accelerator) override;
    TrayCreated<NativeEntry> create_submenu(const std::string& id, const std::string& text, bool enabled) override;
    TrayCreated<NativeEntry> create_separator() override;
    [[nodiscard]] std::optional<Accelerator> read_accelerator(std::string_view text) const override;
    std::expected<bool, std::string> attach_menu(std::string_view icon_id,
                                                 const std::shared_ptr<NativeMenu>& menu) override;

    // For tests and toolkit code: the AppIndicator* of an icon, the GtkMenu* it shows,
    // the path of its image file (nullptr / empty when there is no such icon).
    [[nodiscard]] void* native_indicator(std::string_view icon_id) const;
    [[nodiscard]] void* native_menu(std::string_view icon_id) const;
    [[nodiscard]] std::string icon_path(std::string_view icon_id) const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The GtkWidget* (a GtkMenuItem, or GtkSeparatorMenuItem) behind an entry made by an
// AyatanaTray; nullptr for any other entry.
[[nodiscard]] void* native_widget(const NativeEntry& entry);

}  // namespace qx::kit
