// The application-indicator tray on a virtual display: the icon and its image file,
// menus of every entry kind, changes in place, chosen entries and the opening signal.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "qx/kit/ayatana_tray.hpp"

namespace {

using qx::kit::Accelerator;
using qx::kit::AyatanaTray;
using qx::kit::NativeEntry;
using qx::kit::StatusImage;
using qx::kit::TrayIconEvent;

// A 1 × 1 transparent PNG.
constexpr unsigned char k_png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
    0x01, 0xe9, 0xfa, 0xdc, 0xd8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// The length is given explicitly because the image contains zero bytes, and a view built from the
// pointer alone would stop at the first one.
const std::string_view k_png_bytes(reinterpret_cast<const char*>(k_png), sizeof k_png);

// Lists the direct children in container order; entries of a submenu are not among them. GTK
// allocates the list but not the widgets in it, so only the list is freed and the returned
// pointers are borrowed.
std::vector<GtkWidget*> children_of(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

// static_cast checks nothing at run time; the GTK cast macros around the uses check the widget's
// type.
GtkWidget* widget(const std::shared_ptr<NativeEntry>& e) { return static_cast<GtkWidget*>(qx::kit::native_widget(*e)); }

// The root of the menu an icon exports to tray hosts (a reference for the caller to
// drop), or null.
DbusmenuMenuitem* exported_root(const AyatanaTray& tray, std::string_view icon_id) {
    DbusmenuServer* server = nullptr;
    // g_object_get hands out a new reference for an object property. The server's is dropped below
    // once the root is read, while the root's passes to the caller.
    g_object_get(tray.native_indicator(icon_id), "dbus-menu-server", &server, nullptr);
    if (!server) return nullptr;
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    g_object_unref(server);
    return root;
}

// Every test starts with a fresh tray that already has the icon "main". The tray's callbacks
// append to chosen_ and events_, so a test acts on a widget or signal and then reads those
// vectors.
class TrayGuiTest : public ::testing::Test {
protected:
    // gtk_init would end the whole process where no display opens; the checking variant turns that
    // into a test failure with a message.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folder.
        // Tests of one process reuse the name, which works because TearDown removes the folder
        // after each.
        dir_ = std::filesystem::temp_directory_path() / ("qx-tray-test-" + std::to_string(::getpid()));
        auto made = tray_.create_icon({
            .id = "main",
            .icon_png = k_png_bytes,
            .tooltip = "Orvandelle",
            .icon_dir = dir_.string(),
            .on_menu_event = [this](const std::string& id) { chosen_.push_back(id); },
            .on_icon_event = [this](const TrayIconEvent& e) { events_.push_back(e); },
        });
        ASSERT_TRUE(made.has_value()) << made.error();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Unwraps a created entry. ASSERT macros need a function returning void, so the failure is
    // recorded with EXPECT before value() is called.
    std::shared_ptr<NativeEntry> make(qx::kit::TrayCreated<NativeEntry> created) {
        EXPECT_TRUE(created.has_value());
        return created.value();
    }

    std::filesystem::path dir_;
    AyatanaTray tray_;
    std::vector<std::string> chosen_;
    std::vector<TrayIconEvent> events_;
};

TEST_F(TrayGuiTest, IconIsAnActiveIndicatorWithItsImageWritten) {
    auto* indicator = static_cast<AppIndicator*>(tray_.native_indicator("main"));
    ASSERT_NE(indicator, nullptr);
    EXPECT_STREQ(app_indicator_get_id(indicator), "main");
    // The tooltip given in SetUp surfaces as the indicator's title.
    EXPECT_STREQ(app_indicator_get_title(indicator), "Orvandelle");
    EXPECT_EQ(app_indicator_get_status(indicator), APP_INDICATOR_STATUS_ACTIVE);
    EXPECT_NE(tray_.native_menu("main"), nullptr);

    const std::string path = tray_.icon_path("main");
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir_);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. Comparing all
    // the bytes shows that the image is stored as given, not encoded again.
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, k_png_bytes);

    // The image here is valid, so only the id already in use can cause the refusal.
    EXPECT_FALSE(tray_.create_icon({.id = "main", .icon_png = k_png_bytes, .icon_dir = dir_.string()}).has_value());
    // A new id with an undecodable image must fail and leave no icon behind under that id.
    auto bad = tray_.create_icon({.id = "other", .icon_png = "not a png", .icon_dir = dir_.string()});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("tray icon image does not decode")) << bad.error();
    EXPECT_FALSE(tray_.has_icon("other"));
}

// No tray host is on this bus, so the indicator falls back to a status icon, which
// searches the icon theme for the image folder. The folder is listed before that
// search (an unlisted one sends the indicator's lookup past the end of the list), and
// listed once however many icons share it.
TEST_F(TrayGuiTest, FallbackStatusIconFindsTheImageFolderListed) {
    // Counts how often the folder stands in the default theme's search path, compared as text. GTK
    // returns a copy of the path, which has to be freed.
    const auto listed = [&] {
        gchar** paths = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
        int times = 0;
        for (gint i = 0; i < count; ++i) times += g_strcmp0(paths[i], dir_.c_str()) == 0 ? 1 : 0;
        g_strfreev(paths);
        return times;
    };
    // The icon made in SetUp has already listed the folder, so the count starts at 1 and a second
    // icon in the same folder must not make it 2.
    EXPECT_EQ(listed(), 1);
    ASSERT_TRUE(tray_.create_icon({.id = "second", .icon_png = k_png_bytes, .icon_dir = dir_.string()}).has_value());
    EXPECT_EQ(listed(), 1);

    // Past the indicator's fallback delay (a tenth of a second): the status icon is made.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The 500 ms leave a wide margin over the delay. The callback captures nothing, as a C
    // function pointer requires, so the loop travels as user data; G_SOURCE_REMOVE makes the timer
    // fire once.
    g_timeout_add(
        500, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    // The fallback happens only while the main loop runs. Getting past this call is the main
    // result, since a bad theme lookup would strike in here.
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    EXPECT_TRUE(tray_.has_icon("second"));
}

TEST_F(TrayGuiTest, MenuOfEveryKindIsAttachedAndChangedInPlace) {
    auto menu = tray_.create_menu().value();
    auto start = make(tray_.create_plain("tray.start", "Start", true, tray_.read_accelerator("Ctrl+Alt+M")));
    auto listen = make(tray_.create_check("tray.listen", "Listen", true, true, std::nullopt));
    // Starts disabled and with the `available` image, so the later set_enabled and set_image calls
    // each have a visible change to make.
    auto status = make(tray_.create_image("tray.status", "Live", false, StatusImage::available, std::nullopt));
    auto speak = make(tray_.create_submenu("tray.speak", "Speak", true));
    auto off = make(tray_.create_check("tray.speak.off", "Off", true, false, std::nullopt));
    // A submenu entry takes its children through its own append, before or after it joins a menu
    // itself; here it is filled first.
    ASSERT_TRUE(speak->append(off).has_value());
    for (const auto& e : {start, listen, status, make(tray_.create_separator()), speak}) {
        ASSERT_TRUE(menu->append(e).has_value());
    }
    EXPECT_FALSE(menu->append(start).has_value());  // already in a menu
    ASSERT_EQ(tray_.attach_menu("main", menu), true);
    // An unknown icon id gives false and leaves the menu on "main", which the checks below read.
    EXPECT_EQ(tray_.attach_menu("elsewhere", menu), false);

    auto* shown = GTK_WIDGET(tray_.native_menu("main"));
    const auto items = children_of(shown);
    // Five are start, listen, status, the separator and speak, at indexes 0 to 4; `off` sits in
    // the submenu and is not counted.
    ASSERT_EQ(items.size(), 5u);
    // The menu holds the entry's own widget and not a copy, which is why later changes through the
    // entry show up in the open menu.
    EXPECT_EQ(items[0], widget(start));
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[3]));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget(listen))));
    EXPECT_FALSE(gtk_widget_get_sensitive(widget(status)));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget(speak)));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(children_of(sub), std::vector<GtkWidget*>{widget(off)});
    // The list is the caller's to free, but the closures in it still belong to GTK.
    GList* closures = gtk_widget_list_accel_closures(widget(start));
    EXPECT_EQ(g_list_length(closures), 1u);  // the visible accelerator the label shows
    g_list_free(closures);

    // Changes in place.
    ASSERT_TRUE(start->set_text("Start now").has_value());
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(widget(start))), "Start now");
    ASSERT_TRUE(status->set_enabled(true).has_value());
    EXPECT_TRUE(gtk_widget_get_sensitive(widget(status)));
    ASSERT_TRUE(status->set_image(StatusImage::unavailable).has_value());
    // GtkImageMenuItem is deprecated in GTK 3; the guards silence the warning for this one call.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(widget(status)));
    G_GNUC_END_IGNORE_DEPRECATIONS
    const gchar* icon_name = nullptr;
    // The name stays owned by the image and must not be freed.
    gtk_image_get_icon_name(GTK_IMAGE(image), &icon_name, nullptr);
    EXPECT_STREQ(icon_name, "user-busy");
    ASSERT_TRUE(start->set_accelerator(std::nullopt).has_value());
    // An empty GList is a null pointer, so null means that no closure is left.
    EXPECT_EQ(gtk_widget_list_accel_closures(widget(start)), nullptr);
    EXPECT_FALSE(start->set_checked(true).has_value());   // not a check entry
    EXPECT_FALSE(listen->set_image(StatusImage::none).has_value());
}

// An accelerator is drawn by the item's label and exported to tray hosts as the item's
// shortcut, and showing the menu takes no reference on the accelerator's closure that
// it keeps: the exported menu's parser used to take one from the label with every parse
// and never give it back, a closure leaked for each menu shown.
TEST_F(TrayGuiTest, AnAcceleratorIsDrawnAndExportedAndShowingTheMenuKeepsNoReference) {
    auto menu = tray_.create_menu().value();
    const auto accelerator = tray_.read_accelerator("Ctrl+Alt+M");
    ASSERT_TRUE(accelerator.has_value());
    auto start = make(tray_.create_plain("tray.start", "Start", true, accelerator));
    ASSERT_TRUE(menu->append(start).has_value());
    GList* closures = gtk_widget_list_accel_closures(widget(start));
    ASSERT_EQ(g_list_length(closures), 1u);
    auto* closure = static_cast<GClosure*>(closures->data);
    g_list_free(closures);
    // The baseline is taken once the entry is in its menu but before the menu is attached, so any
    // reference kept by attaching or exporting shows as a difference.
    const guint references = closure->ref_count;

    ASSERT_EQ(tray_.attach_menu("main", menu), true);
    // Runs whatever is pending without blocking, so that work queued by attaching has finished
    // before the references are counted again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(closure->ref_count, references);

    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget(start)));
    ASSERT_TRUE(GTK_IS_ACCEL_LABEL(label));
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
    EXPECT_EQ(key, accelerator->key);
    // GDK's modifiers are an enum and the accelerator's are an integer, hence the cast.
    EXPECT_EQ(static_cast<std::uint32_t>(modifiers), accelerator->modifiers);

    DbusmenuMenuitem* root = exported_root(tray_, "main");
    ASSERT_NE(root, nullptr);
    // This list and the shortcut variant below are borrowed from the menu item. Neither is freed,
    // and the root's reference is held until the text has been read.
    GList* exported = dbusmenu_menuitem_get_children(root);
    ASSERT_NE(exported, nullptr);
    GVariant* shortcut =
        dbusmenu_menuitem_property_get_variant(DBUSMENU_MENUITEM(exported->data), DBUSMENU_MENUITEM_PROP_SHORTCUT);
    ASSERT_NE(shortcut, nullptr);
    gchar* text = g_variant_print(shortcut, FALSE);
    // A shortcut is a list of key combinations, each a list of modifier names followed by the key;
    // "Ctrl+Alt+M" thus gives one combination of three strings, with the key in lower case.
    EXPECT_STREQ(text, "[['Control', 'Alt', 'm']]");
    g_free(text);
    g_object_unref(root);

    // A cleared accelerator leaves the label blank.
    ASSERT_TRUE(start->set_accelerator(std::nullopt).has_value());
    // Asks the same label widget as before, so clearing has to update that label in place.
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
    EXPECT_EQ(key, 0u);
}

// Choosing reports the id; the code putting a tick back reports nothing.
TEST_F(TrayGuiTest, ChoicesAreReportedButTickRestoreIsNot) {
    auto menu = tray_.create_menu().value();
    auto listen = make(tray_.create_check("tray.listen", "Listen", true, true, std::nullopt));
    auto quit = make(tray_.create_plain("tray.quit", "Quit", true, std::nullopt));
    ASSERT_TRUE(menu->append(listen).has_value());
    ASSERT_TRUE(menu->append(quit).has_value());
    ASSERT_EQ(tray_.attach_menu("main", menu), true);

    // Activating a check item flips it as a click would: it was created ticked, so it ends
    // unticked and its id is reported.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget(listen)));
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget(listen))));
    // GTK emits the same activation signal when code changes the tick, so the entry has to hold
    // back the report itself.
    ASSERT_TRUE(listen->set_checked(true).has_value());
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget(listen))));
    gtk_menu_item_activate(GTK_MENU_ITEM(widget(quit)));
    // Had the restored tick been reported, the list would read listen, listen, quit.
    EXPECT_EQ(chosen_, (std::vector<std::string>{"tray.listen", "tray.quit"}));
}

// A replaced menu is gone once nothing holds it: rebuilding on every change of shape
// must not pile up menus.
TEST_F(TrayGuiTest, ReplacedMenuIsFreed) {
    // Weak pointers: GObject sets these variables to null when the widget they watch is disposed
    // of, so null afterwards proves the release.
    gpointer old_item = nullptr;
    gpointer old_menu = nullptr;
    {
        // The inner scope matters: `menu` and `quit` keep their widgets alive, so they must go
        // before the pointers are checked.
        auto menu = tray_.create_menu().value();
        auto quit = make(tray_.create_plain("tray.quit", "Quit", true, std::nullopt));
        ASSERT_TRUE(menu->append(quit).has_value());
        ASSERT_EQ(tray_.attach_menu("main", menu), true);
        old_item = widget(quit);
        old_menu = tray_.native_menu("main");
        g_object_add_weak_pointer(G_OBJECT(old_item), &old_item);
        g_object_add_weak_pointer(G_OBJECT(old_menu), &old_menu);
        auto next = tray_.create_menu().value();
        // Attaching the next menu makes the tray let go of the first, leaving the local handles as
        // its last holders. An empty menu is enough for this.
        ASSERT_EQ(tray_.attach_menu("main", next), true);
    }
    EXPECT_EQ(old_item, nullptr);
    EXPECT_EQ(old_menu, nullptr);
    // If a widget did survive, GObject would later write through the address of a local variable
    // that no longer exists, so the watch is taken off first.
    if (old_item) g_object_remove_weak_pointer(G_OBJECT(old_item), &old_item);
    if (old_menu) g_object_remove_weak_pointer(G_OBJECT(old_menu), &old_menu);
}

TEST_F(TrayGuiTest, MenuAboutToShowIsReportedAsOpening) {
    auto menu = tray_.create_menu().value();
    ASSERT_TRUE(menu->append(make(tray_.create_plain("tray.quit", "Quit", true, std::nullopt))).has_value());
    ASSERT_EQ(tray_.attach_menu("main", menu), true);

    DbusmenuMenuitem* root = exported_root(tray_, "main");
    ASSERT_NE(root, nullptr);
    gboolean handled = FALSE;
    // Stands in for a tray host about to open the menu. The signal returns a gboolean, so the
    // emission needs a place to store it, though the test does not check the value.
    g_signal_emit_by_name(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, &handled);
    g_object_unref(root);
    // Exactly one event also shows that attaching the menu reported nothing. This is an ASSERT
    // because the next line reads the first element.
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, TrayIconEvent::Kind::menu_opening);
}

TEST_F(TrayGuiTest, AcceleratorTexts) {
    // The last part is the key and those before it are modifiers; letter case and surrounding
    // spaces do not count, so " alt + space " is Alt with space. Letters give the lower-case key
    // symbol, and names such as KeyA, Digit7 and Numpad4 are understood. Texts with no key, two
    // keys or an unknown key give nullopt, and so does "Ctrl++": a plus sign only separates.
    const struct {
        const char* text;
        std::optional<Accelerator> want;
    } cases[] = {
        {"Ctrl+Alt+M", Accelerator{GDK_KEY_m, GDK_CONTROL_MASK | GDK_MOD1_MASK}},
        {"Alt+Super+T", Accelerator{GDK_KEY_t, GDK_MOD1_MASK | GDK_SUPER_MASK}},
        {"Super+,", Accelerator{GDK_KEY_comma, GDK_SUPER_MASK}},
        // As the global shortcuts read it: Super (the Command key of the binding texts).
        {"CmdOrCtrl+Q", Accelerator{GDK_KEY_q, GDK_SUPER_MASK}},
        {" alt + space ", Accelerator{GDK_KEY_space, GDK_MOD1_MASK}},
        {"Shift+F5", Accelerator{GDK_KEY_F5, GDK_SHIFT_MASK}},
        {"Ctrl+KeyA", Accelerator{GDK_KEY_a, GDK_CONTROL_MASK}},
        {"Ctrl+Digit7", Accelerator{GDK_KEY_7, GDK_CONTROL_MASK}},
        {"Alt+ArrowUp", Accelerator{GDK_KEY_Up, GDK_MOD1_MASK}},
        {"Ctrl+Numpad4", Accelerator{GDK_KEY_KP_4, GDK_CONTROL_MASK}},
        {"", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"Ctrl++", std::nullopt},
        {"Ctrl+Alt", std::nullopt},
        {"Ctrl+A+B", std::nullopt},
        {"Ctrl+Nonsense", std::nullopt},
        {"Ctrl+F25", std::nullopt},
    };
    // The quotes in the message make an empty text or outer spaces visible when a case fails, and
    // EXPECT lets the remaining cases run.
    for (const auto& c : cases) EXPECT_EQ(tray_.read_accelerator(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
