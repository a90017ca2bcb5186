/*
 * Shows tray icons through app indicators and builds the GTK menus they open. An icon's PNG is
 * checked, written to a folder and handed to the indicator by name; the icon starts with an empty
 * menu until attach_menu puts another in its place. Entries wrap GTK menu items and share one
 * Impl: a choice goes from GTK's activate signal through on_activate to Impl::chosen, which calls
 * the menu handler of each icon that has one. Openings go to the handler of the icon concerned. A
 * menu shown on an icon must stay alive, so the icon keeps its model.
 */
#include "qx/kit/ayatana_tray.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "qx/kit/global_shortcuts.hpp"

namespace qx::kit {
namespace {

// Holds one reference to a GObject.
template <class T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller already owns and adds none. A borrowed pointer needs
    // g_object_ref first, as show_menu does.
    explicit GRef(T* adopted) : p_(adopted) {}
    // No copy and no move: two holders of one reference would release it twice. sink can still
    // return a GRef by value, because the result is constructed in place.
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() {
        if (p_) g_object_unref(p_);
    }
    [[nodiscard]] T* get() const { return p_; }
    void reset(T* adopted) {
        if (p_) g_object_unref(p_);
        p_ = adopted;
    }

private:
    T* p_ = nullptr;
};

// Takes the floating reference of a new widget.
template <class T>
GRef<T> sink(T* widget) {
    // A new widget starts with a floating reference that nobody owns. Sinking makes it a normal
    // one, so the widget lives on even when it is taken out of a menu or was never put in one.
    return GRef<T>(static_cast<T*>(g_object_ref_sink(widget)));
}

const char* status_icon_name(StatusImage image) {
    switch (image) {
        case StatusImage::available: return "user-available";
        case StatusImage::partially_available: return "user-away";
        case StatusImage::unavailable: return "user-busy";
        // Leaves the switch for the fallback below, so an entry without a status still gets an
        // icon. With no default label, a compiler can warn about a value added later.
        case StatusImage::none: break;
    }
    return "user-offline";
}

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, so the result is valid only as long as that text. Text of
// spaces alone gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A modifier word's GDK mask: the words of the shortcut texts mean what the registered
// global shortcuts mean (modifier_of_word), and "meta" is Super too.
std::optional<guint> modifier_of(std::string_view word) {
    std::optional<std::uint8_t> bit = modifier_of_word(word);
    if (!bit && lower(word) == "meta") bit = kSuper;
    if (!bit) return std::nullopt;
    switch (*bit) {
        case kAlt: return GDK_MOD1_MASK;
        case kControl: return GDK_CONTROL_MASK;
        case kShift: return GDK_SHIFT_MASK;
        // Whatever is not Alt, Control or Shift ends here, including the kSuper set for "meta"
        // above.
        default: return GDK_SUPER_MASK;
    }
}

// The key of a key word: the key names of the shortcut bindings (KeyboardEvent code
// values and their short forms), single characters, and GDK's own key names.
guint key_of(std::string_view word) {
    // Left: the words in lower case, because the lookup uses the lowered text; an entry with a
    // capital would never be found. Right: GDK's names in their exact spelling, as GDK tells "Tab"
    // from "tab".
    static const std::map<std::string, const char*, std::less<>> k_names = {
        {"space", "space"},         {"tab", "Tab"},             {"enter", "Return"},
        {"backspace", "BackSpace"}, {"capslock", "Caps_Lock"},  {"esc", "Escape"},
        {"escape", "Escape"},       {"delete", "Delete"},       {"insert", "Insert"},
        {"home", "Home"},           {"end", "End"},             {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},  {"printscreen", "Print"},   {"scrolllock", "Scroll_Lock"},
        {"pause", "Pause"},         {"pausebreak", "Pause"},    {"up", "Up"},
        {"arrowup", "Up"},          {"down", "Down"},           {"arrowdown", "Down"},
        {"left", "Left"},           {"arrowleft", "Left"},      {"right", "Right"},
        {"arrowright", "Right"},    {"backquote", "grave"},     {"backslash", "backslash"},
        {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"}, {"comma", "comma"},
        {"equal", "equal"},         {"minus", "minus"},         {"period", "period"},
        {"quote", "apostrophe"},    {"semicolon", "semicolon"}, {"slash", "slash"},
        {"numlock", "Num_Lock"},    {"numadd", "KP_Add"},       {"numpadadd", "KP_Add"},
        {"numplus", "KP_Add"},      {"numpadplus", "KP_Add"},   {"numdecimal", "KP_Decimal"},
        {"numpaddecimal", "KP_Decimal"}, {"numdivide", "KP_Divide"}, {"numpaddivide", "KP_Divide"},
        {"numenter", "KP_Enter"},   {"numpadenter", "KP_Enter"}, {"numequal", "KP_Equal"},
        {"numpadequal", "KP_Equal"}, {"nummultiply", "KP_Multiply"}, {"numpadmultiply", "KP_Multiply"},
        {"numsubtract", "KP_Subtract"}, {"numpadsubtract", "KP_Subtract"},
        {"volumeup", "XF86AudioRaiseVolume"}, {"audiovolumeup", "XF86AudioRaiseVolume"},
        {"volumedown", "XF86AudioLowerVolume"}, {"audiovolumedown", "XF86AudioLowerVolume"},
        {"volumemute", "XF86AudioMute"}, {"audiovolumemute", "XF86AudioMute"},
        {"mediaplay", "XF86AudioPlay"}, {"mediapause", "XF86AudioPause"},
        {"mediaplaypause", "XF86AudioPlay"}, {"mediastop", "XF86AudioStop"},
        {"mediatracknext", "XF86AudioNext"}, {"mediatrackprev", "XF86AudioPrev"},
        {"mediatrackprevious", "XF86AudioPrev"},
    };
    const std::string w = lower(word);
    // A single byte stands for its own character, and letters are folded, so "Q" and "q" give the
    // same key. This comes before the table and the patterns, which deal with longer words.
    if (word.size() == 1) return gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(word[0])));
    if (auto it = k_names.find(w); it != k_names.end()) return gdk_keyval_from_name(it->second);
    // "KeyQ" is lowered to "keyq", has four characters and gives the key q.
    if (w.size() == 4 && w.starts_with("key") && std::isalpha(static_cast<unsigned char>(w[3]))) {
        return gdk_unicode_to_keyval(static_cast<unsigned char>(w[3]));
    }
    if (w.size() == 6 && w.starts_with("digit") && std::isdigit(static_cast<unsigned char>(w[5]))) {
        return gdk_unicode_to_keyval(static_cast<unsigned char>(w[5]));
    }
    // Takes "num5" (4 characters) and "numpad5" (7), and both give KP_5. The last test keeps out
    // other words of 7 characters that merely begin with "num" and end in a digit.
    if ((w.size() == 4 || w.size() == 7) && (w.starts_with("num") || w.starts_with("numpad")) &&
        std::isdigit(static_cast<unsigned char>(w.back())) && (w.size() == 4 || w.starts_with("numpad"))) {
        return gdk_keyval_from_name(fmt::format("KP_{}", w.back()).c_str());
    }
    // One or two digits after the f: "F5" and "f12" match, while a lone "f" was handled as a
    // single character above.
    if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f' &&
        std::all_of(w.begin() + 1, w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // At most two digits are left, so the number is 99 or less and stoi can neither fail nor
        // overflow.
        const int n = std::stoi(w.substr(1));
        if (n >= 1 && n <= 24) return gdk_keyval_from_name(fmt::format("F{}", n).c_str());
        // "f0" and "f25" have the form of a function key but lie outside 1 to 24. read_accelerator
        // turns this value into no accelerator.
        return GDK_KEY_VoidSymbol;
    }
    // Uses the word as written, not the lowered one, since these names depend on case. The copy
    // supplies the terminating null that a string_view need not have. An unknown name gives
    // GDK_KEY_VoidSymbol.
    return gdk_keyval_from_name(std::string(word).c_str());  // GDK's own names ("Page_Up")
}

}  // namespace

// ---------------------------------------------------------------------------------
// The facility's shared part: the icons and the handlers chosen entries go to. Entries
// keep it alive, so that an entry outliving the facility reports nowhere.

class AyatanaTray::Impl {
public:
    struct Icon {
        std::string id;
        // Declared before the indicator because members are destroyed in reverse order: the
        // indicator goes first, and only then may the model destroy the menu widget.
        std::shared_ptr<NativeMenu> model;  // the attached menu with its entries; outlives the indicator
        GRef<AppIndicator> indicator;
        GRef<GtkMenu> menu;                 // the menu shown now
        GRef<DbusmenuMenuitem> watched_root;  // the exported root whose opening is watched
        std::string path;
        std::function<void(const std::string&)> on_menu_event;
        std::function<void(const TrayIconEvent&)> on_icon_event;
    };

    // Entries do not know which icon shows them, so the id goes to the menu handler of each icon
    // that has one, not only to the icon whose menu was used.
    void chosen(const std::string& id) {
        // Copies, so that a handler may change the icons.
        std::vector<std::function<void(const std::string&)>> handlers;
        for (const auto& icon : icons) {
            if (icon->on_menu_event) handlers.push_back(icon->on_menu_event);
        }
        for (const auto& h : handlers) h(id);
    }

    // Returns null for an unknown id. The pointer is borrowed and belongs to the list.
    Icon* find(std::string_view id) const {
        for (const auto& icon : icons) {
            if (icon->id == id) return icon.get();
        }
        return nullptr;
    }

    // One group for all entries. An accelerator has to be removed from the same group it was added
    // to, which set_accelerator relies on.
    GRef<GtkAccelGroup> accel_group{gtk_accel_group_new()};
    // Held by pointer because signal handlers keep the raw address of an Icon as their data.
    // Growing the vector moves the pointers, never the icons themselves.
    std::vector<std::unique_ptr<Icon>> icons;
};

namespace {

using Shared = std::shared_ptr<AyatanaTray::Impl>;

// Decides which setters an entry accepts; the others answer with an error and leave the widget
// unchanged.
enum class EntryKind { plain, check, image, submenu, separator };

// One menu item of any kind. It owns a reference to its widget and, for a submenu, to the nested
// menu and the entries in it.
class GtkEntry final : public NativeEntry {
public:
    GtkEntry(EntryKind kind, GtkWidget* widget, Shared shared, std::string id)
        : kind_(kind), widget_(sink(widget)), shared_(std::move(shared)), id_(std::move(id)) {
        // A submenu item gets a menu of its own and no activate handler, so opening it is not
        // reported as a choice. Separators are not connected either.
        if (kind_ == EntryKind::submenu) {
            submenu_.reset(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_.get()), GTK_WIDGET(submenu_.get()));
        } else if (kind_ != EntryKind::separator) {
            g_signal_connect(widget_.get(), "activate", G_CALLBACK(&GtkEntry::on_activate), this);
        }
        // The label draws the accelerator from a key of its own, not from the item's
        // accelerator closure. The exported menu's parser (libdbusmenu-gtk) reads a
        // label's closure through its "accel-closure" property and never drops the
        // reference that hands it: every parse of an item with an accelerator leaked the
        // closure. Without a closure on the label, the parser takes the item's closure
        // from the item's list, which costs no reference, and exports the same shortcut.
        if (GtkAccelLabel* label = accel_label()) gtk_accel_label_set_accel_widget(label, nullptr);
    }
    GtkEntry(const GtkEntry&) = delete;
    GtkEntry& operator=(const GtkEntry&) = delete;
    // GTK may hold the widget longer than this object lives. Without disconnecting, a later
    // activation would call on_activate with a dangling pointer.
    ~GtkEntry() override { g_signal_handlers_disconnect_by_data(widget_.get(), this); }

    // The item's label, when it is the accelerator label GTK made for it.
    [[nodiscard]] GtkAccelLabel* accel_label() const {
        // A separator has no child label, so the type check on the null child below fails and the
        // result is null. Callers must expect that.
        if (!GTK_IS_BIN(widget_.get())) return nullptr;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget_.get()));
        return GTK_IS_ACCEL_LABEL(child) ? GTK_ACCEL_LABEL(child) : nullptr;
    }

    TrayResult set_text(const std::string& text) override {
        if (!is_item()) return refuse("set text");
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget_.get()), text.c_str());
        return {};
    }

    TrayResult set_enabled(bool enabled) override {
        if (!is_item()) return refuse("set enabled");
        gtk_widget_set_sensitive(widget_.get(), enabled);
        return {};
    }

    // Replaces the shortcut; an empty optional removes it. Three places have to agree: the item's
    // accelerator in the group, the stored accelerator_, and the key the label draws.
    TrayResult set_accelerator(const std::optional<Accelerator>& accelerator) override {
        if (!is_item() || kind_ == EntryKind::submenu) return refuse("set accelerator");
        GtkAccelGroup* group = shared_->accel_group.get();
        // Removal needs the exact old key and modifiers, so it has to happen before accelerator_
        // is overwritten.
        if (accelerator_) {
            gtk_widget_remove_accelerator(widget_.get(), group, accelerator_->key,
                                          static_cast<GdkModifierType>(accelerator_->modifiers));
        }
        accelerator_ = accelerator;
        if (accelerator_) {
            gtk_widget_add_accelerator(widget_.get(), "activate", group, accelerator_->key,
                                       static_cast<GdkModifierType>(accelerator_->modifiers), GTK_ACCEL_VISIBLE);
        }
        // The constructor detached the label from the item, so it does not follow the change by
        // itself. Key 0 with no modifiers clears the drawn shortcut.
        if (GtkAccelLabel* label = accel_label()) {
            gtk_accel_label_set_accel(label, accelerator_ ? accelerator_->key : 0,
                                      static_cast<GdkModifierType>(accelerator_ ? accelerator_->modifiers : 0));
        }
        return {};
    }

    TrayResult set_checked(bool checked) override {
        if (kind_ != EntryKind::check) return refuse("set checked");
        // Setting the tick activates the item inside GTK; that is not the user's choice.
        quiet_ = true;
        // GTK emits activate during this call when the tick changes, and on_activate then sees
        // quiet_ and returns. The flag must therefore surround exactly this call; left on, it
        // would swallow the user's own clicks.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_.get()), checked);
        quiet_ = false;
        return {};
    }

    TrayResult set_image(StatusImage image) override {
        if (kind_ != EntryKind::image) return refuse("set image");
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget_.get()),
                                      gtk_image_new_from_icon_name(status_icon_name(image), GTK_ICON_SIZE_MENU));
        G_GNUC_END_IGNORE_DEPRECATIONS
        return {};
    }

    TrayResult append(const std::shared_ptr<NativeEntry>& entry) override {
        if (kind_ != EntryKind::submenu) return refuse("append");
        return append_to(GTK_MENU_SHELL(submenu_.get()), entry, children_);
    }

    [[nodiscard]] GtkWidget* widget() const { return widget_.get(); }

    // Shared by submenus and top-level menus. `keep` is the child list of the owner of `shell`,
    // and it changes only when the append succeeds.
    static TrayResult append_to(GtkMenuShell* shell, const std::shared_ptr<NativeEntry>& entry,
                                std::vector<std::shared_ptr<NativeEntry>>& keep) {
        auto* gtk_entry = dynamic_cast<GtkEntry*>(entry.get());
        // A null entry ends here too, since the cast of a null pointer gives null.
        if (!gtk_entry) return std::unexpected("append: the entry was not made by this tray");
        // A GTK widget has one parent at most. The test refuses a second menu as well as a second
        // append to the same one.
        if (gtk_widget_get_parent(gtk_entry->widget())) return std::unexpected("append: the entry is already in a menu");
        gtk_menu_shell_append(shell, gtk_entry->widget());
        // New widgets start hidden; without this the item would be in the menu but not visible.
        gtk_widget_show(gtk_entry->widget());
        // The menu keeps the entry object, not just its widget. If the last pointer to the entry
        // went away, its destructor would disconnect the handler, and the item would still show
        // but report nothing.
        keep.push_back(entry);
        return {};
    }

private:
    [[nodiscard]] bool is_item() const { return kind_ != EntryKind::separator; }

    TrayResult refuse(std::string_view what) const {
        return std::unexpected(fmt::format("{}: not possible on this kind of menu entry", what));
    }

    // The activate handler. It works on local copies from here on, because the call into the
    // handlers may destroy the entry that `self` points to.
    static void on_activate(GtkMenuItem*, gpointer self) {
        auto* e = static_cast<GtkEntry*>(self);
        if (e->quiet_) return;
        auto shared = e->shared_;  // the handler may drop this entry
        std::string id = e->id_;
        shared->chosen(id);
    }

    EntryKind kind_;
    GRef<GtkWidget> widget_;
    GRef<GtkMenu> submenu_;
    Shared shared_;
    std::string id_;
    // The accelerator now on the widget, remembered because GTK needs its values to remove it.
    std::optional<Accelerator> accelerator_;
    std::vector<std::shared_ptr<NativeEntry>> children_;
    bool quiet_ = false;  // true while the code itself changes the tick
};

// A top-level menu and the entries in it. The same model can be replaced on an icon and attached
// again later, as long as someone holds it.
class GtkMenuModel final : public NativeMenu {
public:
    GtkMenuModel() : menu_(sink(GTK_MENU(gtk_menu_new()))) {}
    GtkMenuModel(const GtkMenuModel&) = delete;
    GtkMenuModel& operator=(const GtkMenuModel&) = delete;
    // A menu belongs to its own popup window, which keeps it until it is destroyed.
    ~GtkMenuModel() override { gtk_widget_destroy(GTK_WIDGET(menu_.get())); }

    TrayResult append(const std::shared_ptr<NativeEntry>& entry) override {
        return GtkEntry::append_to(GTK_MENU_SHELL(menu_.get()), entry, children_);
    }

    [[nodiscard]] GtkMenu* menu() const { return menu_.get(); }

private:
    GRef<GtkMenu> menu_;
    // Released after the destructor body has destroyed the menu widget. Each entry holds its own
    // reference to its item, so disconnecting its handler then still works on a valid object.
    std::vector<std::shared_ptr<NativeEntry>> children_;
};

void report_opening(AyatanaTray::Impl::Icon* icon) {
    if (icon->on_icon_event) icon->on_icon_event(TrayIconEvent{.kind = TrayIconEvent::Kind::menu_opening});
}

void on_menu_show(GtkWidget*, gpointer icon) { report_opening(static_cast<AyatanaTray::Impl::Icon*>(icon)); }

gboolean on_about_to_show(DbusmenuMenuitem*, gpointer icon) {
    report_opening(static_cast<AyatanaTray::Impl::Icon*>(icon));
    return FALSE;
}

// Shows `menu` on the icon and watches it for opening: popped up by the indicator
// itself, or announced by the host through the exported menu.
void show_menu(AyatanaTray::Impl::Icon& icon, GtkMenu* menu) {
    // Matches by this icon's address, so a handler another icon has on the same menu stays.
    // Showing the same menu again also ends with one handler, not two.
    if (icon.menu.get()) g_signal_handlers_disconnect_by_data(icon.menu.get(), &icon);
    // The new reference is taken before reset drops the old one, so passing the menu that is
    // already shown does not free it.
    icon.menu.reset(GTK_MENU(g_object_ref(menu)));
    g_signal_connect(menu, "show", G_CALLBACK(&on_menu_show), &icon);
    app_indicator_set_menu(icon.indicator.get(), menu);

    DbusmenuServer* server = nullptr;
    g_object_get(icon.indicator.get(), "dbus-menu-server", &server, nullptr);
    // Without an exported menu there is only the show signal to watch.
    if (!server) return;
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    // The root may be the same object as for the previous menu. Its handler is then still
    // connected, and connecting again would report each opening twice.
    if (root && root != icon.watched_root.get()) {
        if (icon.watched_root.get()) g_signal_handlers_disconnect_by_data(icon.watched_root.get(), &icon);
        g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(&on_about_to_show), &icon);
        icon.watched_root.reset(root);  // keeps the reference the property gave
    } else if (root) {
        // The property handed out a new reference. For a known root watched_root already holds
        // one, so this one is surplus.
        g_object_unref(root);
    }
    g_object_unref(server);
}

// Puts `dir` on the default icon theme's search path unless it is there already.
//
// Without a tray host on the bus, the indicator falls back to a status icon and then
// looks its image folder up in that search path. libayatana-appindicator's lookup
// loop (0.5.x: `i < n || path[i] == NULL`) runs on past the list's terminating NULL
// whenever the folder is missing, reading beyond the allocation until it meets a
// non-null word — a crash when the memory after it is zeroed. With the folder already
// listed, the loop stops at it; the indicator would have appended it itself anyway.
void ensure_icon_search_path(const std::string& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool listed = false;
    for (gint i = 0; i < count && !listed; ++i) listed = g_strcmp0(paths[i], dir.c_str()) == 0;
    g_strfreev(paths);
    if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

TrayResult check_png(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::unexpected("tray icon image: no PNG reader");
    GError* error = nullptr;
    // The order matters: closing tells the loader that the data has ended, so a truncated image
    // shows up there, and the pixbuf is asked for only after both steps succeeded.
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader);
    // A loader must be closed before its last reference goes, also when writing failed.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    // Decoding can fail without a GError, when both calls succeed but yield no pixbuf; the
    // fallback text is for that case.
    std::string message = error ? error->message : "no image";
    if (error) g_error_free(error);
    if (!ok) return std::unexpected(fmt::format("tray icon image does not decode: {}", message));
    return {};
}

}  // namespace

AyatanaTray::AyatanaTray() : impl_(std::make_shared<Impl>()) {}

// Disconnects with the same Icon addresses show_menu used as signal data, then sets each indicator
// to passive, which hides it.
AyatanaTray::~AyatanaTray() {
    for (auto& icon : impl_->icons) {
        if (icon->menu.get()) g_signal_handlers_disconnect_by_data(icon->menu.get(), icon.get());
        if (icon->watched_root.get()) g_signal_handlers_disconnect_by_data(icon->watched_root.get(), icon.get());
        app_indicator_set_status(icon->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    }
}

// A duplicate id or an unreadable image is refused before anything is written to disk. The icon
// joins the list only at the very end, so no failure leaves a half-made one for find to return.
TrayResult AyatanaTray::create_icon(TrayIconOptions options) {
    if (impl_->find(options.id)) return std::unexpected(fmt::format("tray icon `{}` exists already", options.id));
    if (auto ok = check_png(options.icon_png); !ok) return ok;

    // Indicators take their image by name from a folder: write it there.
    if (g_mkdir_with_parents(options.icon_dir.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("cannot create the tray icon folder {}", options.icon_dir));
    }
    // For the id "mail" the icon name is "qx-tray-mail" and the file is "qx-tray-mail.png". The
    // indicator gets the name without the extension.
    const std::string name = fmt::format("qx-tray-{}", options.id);
    gchar* path = g_build_filename(options.icon_dir.c_str(), (name + ".png").c_str(), nullptr);
    std::string file(path);
    g_free(path);
    GError* error = nullptr;
    if (!g_file_set_contents(file.c_str(), options.icon_png.data(), static_cast<gssize>(options.icon_png.size()),
                             &error)) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected(fmt::format("cannot write the tray icon image: {}", message));
    }

    auto icon = std::make_unique<Impl::Icon>();
    icon->id = options.id;
    icon->path = file;
    icon->on_menu_event = std::move(options.on_menu_event);
    icon->on_icon_event = std::move(options.on_icon_event);
    // Has to come before the indicator is made, so that the folder is already listed when the
    // indicator looks for it.
    ensure_icon_search_path(options.icon_dir);
    icon->indicator.reset(app_indicator_new_with_path(options.id.c_str(), name.c_str(),
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                      options.icon_dir.c_str()));
    if (!icon->indicator.get()) return std::unexpected("cannot create the tray indicator");
    app_indicator_set_title(icon->indicator.get(), options.tooltip.c_str());
    app_indicator_set_icon_full(icon->indicator.get(), name.c_str(), options.tooltip.c_str());

    // An indicator needs a menu to be shown: start with an empty one.
    auto empty = std::make_shared<GtkMenuModel>();
    show_menu(*icon, empty->menu());
    // The icon must keep the model: its destructor destroys the menu widget the indicator has just
    // been given.
    icon->model = std::move(empty);
    app_indicator_set_status(icon->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    impl_->icons.push_back(std::move(icon));
    return {};
}

bool AyatanaTray::has_icon(std::string_view id) const { return impl_->find(id) != nullptr; }

TrayCreated<NativeMenu> AyatanaTray::create_menu() { return std::make_shared<GtkMenuModel>(); }

// The setters' results are dropped because a plain item refuses neither of them.
TrayCreated<NativeEntry> AyatanaTray::create_plain(const std::string& id, const std::string& text, bool enabled,
                                                   const std::optional<Accelerator>& accelerator) {
    auto entry = std::make_shared<GtkEntry>(EntryKind::plain, gtk_menu_item_new_with_label(text.c_str()), impl_, id);
    (void)entry->set_enabled(enabled);
    (void)entry->set_accelerator(accelerator);
    return entry;
}

// The first tick goes through set_checked, so creating a ticked entry does not count as a choice
// by the user.
TrayCreated<NativeEntry> AyatanaTray::create_check(const std::string& id, const std::string& text, bool enabled,
                                                   bool checked, const std::optional<Accelerator>& accelerator) {
    auto entry =
        std::make_shared<GtkEntry>(EntryKind::check, gtk_check_menu_item_new_with_label(text.c_str()), impl_, id);
    (void)entry->set_checked(checked);
    (void)entry->set_enabled(enabled);
    (void)entry->set_accelerator(accelerator);
    return entry;
}

TrayCreated<NativeEntry> AyatanaTray::create_image(const std::string& id, const std::string& text, bool enabled,
                                                   StatusImage image, const std::optional<Accelerator>& accelerator) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* widget = gtk_image_menu_item_new_with_label(text.c_str());
    // GTK's settings may hide images in menus; this shows the status image regardless.
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    auto entry = std::make_shared<GtkEntry>(EntryKind::image, widget, impl_, id);
    (void)entry->set_image(image);
    (void)entry->set_enabled(enabled);
    (void)entry->set_accelerator(accelerator);
    return entry;
}

TrayCreated<NativeEntry> AyatanaTray::create_submenu(const std::string& id, const std::string& text, bool enabled) {
    auto entry = std::make_shared<GtkEntry>(EntryKind::submenu, gtk_menu_item_new_with_label(text.c_str()), impl_, id);
    (void)entry->set_enabled(enabled);
    return entry;
}

TrayCreated<NativeEntry> AyatanaTray::create_separator() {
    // The empty id is never reported, as separators have no activate handler.
    return std::make_shared<GtkEntry>(EntryKind::separator, gtk_separator_menu_item_new(), impl_, std::string());
}

// Reads modifiers first and one key last, split at "+", with spaces around a piece ignored. "Meta
// + KeyQ" gives the Super mask and then the key q. "KeyQ+Meta" fails because a piece follows the
// key, and "Meta+" fails on its empty last piece. A plus as the key has to be named, for example
// "numadd".
std::optional<Accelerator> AyatanaTray::read_accelerator(std::string_view text) const {
    guint modifiers = 0;
    std::optional<guint> key;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        const std::string_view piece =
            trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (piece.empty() || key) return std::nullopt;  // an empty piece, or anything after the key
        if (auto mod = modifier_of(piece)) {
            modifiers |= *mod;
        } else {
            key = key_of(piece);
            if (*key == GDK_KEY_VoidSymbol || *key == 0) return std::nullopt;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Modifiers alone leave the key unset. GTK also rejects some keys as shortcuts, such as a bare
    // Shift key.
    if (!key || !gtk_accelerator_valid(*key, static_cast<GdkModifierType>(modifiers))) return std::nullopt;
    return Accelerator{.key = *key, .modifiers = modifiers};
}

// Three outcomes: true when attached, false when there is no such icon, and an error when the menu
// is null or of another implementation. The icon is looked up first, so an unknown id gives false
// whatever the menu is.
std::expected<bool, std::string> AyatanaTray::attach_menu(std::string_view icon_id,
                                                          const std::shared_ptr<NativeMenu>& menu) {
    Impl::Icon* icon = impl_->find(icon_id);
    if (!icon) return false;
    auto* model = dynamic_cast<GtkMenuModel*>(menu.get());
    if (!model) return std::unexpected("attach menu: the menu was not made by this tray");
    show_menu(*icon, model->menu());
    // Must follow show_menu. The assignment may release the last reference to the old model, which
    // destroys its widget, and by now the indicator no longer shows that one.
    icon->model = menu;
    return true;
}

// The pointer is borrowed: no reference is added, so a caller that keeps it must take its own. The
// same holds for native_menu.
void* AyatanaTray::native_indicator(std::string_view icon_id) const {
    Impl::Icon* icon = impl_->find(icon_id);
    return icon ? icon->indicator.get() : nullptr;
}

void* AyatanaTray::native_menu(std::string_view icon_id) const {
    Impl::Icon* icon = impl_->find(icon_id);
    return icon ? icon->menu.get() : nullptr;
}

std::string AyatanaTray::icon_path(std::string_view icon_id) const {
    Impl::Icon* icon = impl_->find(icon_id);
    return icon ? icon->path : std::string();
}

// Null for an entry of another NativeEntry implementation.
void* native_widget(const NativeEntry& entry) {
    const auto* e = dynamic_cast<const GtkEntry*>(&entry);
    return e ? e->widget() : nullptr;
}

}  // namespace qx::kit
