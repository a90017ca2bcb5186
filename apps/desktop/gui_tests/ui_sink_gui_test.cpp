// The UI event sink over the real windows on a virtual display: engine events reach the
// pages as named events with their payloads byte for byte, the overlay's first show
// places it near the bottom of its display, and the main-window probe follows the
// window's visibility.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "desktop_ui_assets.hpp"
#include "kit_window_host.hpp"
#include "page_eval.hpp"
#include "qx/desktop/shell/ui_sink.hpp"
#include "qx/desktop/shell/window_control.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/kit/application.hpp"
#include "qx/kit/product_config.hpp"

// Last: Xlib defines macros that clash with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

namespace qx::desktop {
namespace {

using kit::testing::eval_in_page;
using kit::testing::spin_until;
using nlohmann::json;

struct UiSinkGui : ::testing::Test {
    UiSinkGui()
        : app({.config = &kit::product_config(), .assets = ui_assets(), .grants = &kit::product_grants()}),
          host(std::make_shared<KitWindowHost>(app)),
          sink(host) {}

    void open(const char* label) {
        ASSERT_TRUE(app.create_window(label).has_value());
        auto* view = WEBKIT_WEB_VIEW(app.native_web_view(label));
        ASSERT_TRUE(spin_until([&] { return webkit_web_view_get_uri(view) && !webkit_web_view_is_loading(view); }));
    }
    json eval(const char* label, const std::string& body) {
        return eval_in_page(WEBKIT_WEB_VIEW(app.native_web_view(label)), body);
    }

    kit::Application app;
    std::shared_ptr<KitWindowHost> host;
    UiSink sink;
};

TEST_F(UiSinkGui, SessionEventsReachThePageWithTheirPayloads) {
    open("main");
    ASSERT_EQ(eval("main", R"(
        window.got = [];
        for (const name of ["session:state", "session:segment", "session:levels", "session:metrics"]) {
            await __qxIpc.listen(name, (p) => got.push([name, JSON.stringify(p)]));
        }
        return true;)"),
              true);
    const std::vector<engine::UiEvent> events = {
        engine::UiEvent::State{engine::SessionState::idle(Settings::defaults())},
        engine::UiEvent::SegmentUpdate{},
        engine::UiEvent::Levels{},
        engine::UiEvent::Metrics{},
    };
    for (const auto& e : events) sink.emit(e);
    ASSERT_TRUE(spin_until([&] { return eval("main", "return got.length;") == 4; }));
    const json got = eval("main", "return got;");
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(got[i][0], events[i].name());
        // The page sees the record's keys in their declared order (ordered comparison).
        EXPECT_EQ(nlohmann::ordered_json::parse(got[i][1].get<std::string>()), events[i].payload()) << got[i][1];
    }
}

TEST_F(UiSinkGui, FirstOverlayShowPlacesItNearTheBottomOfItsDisplay) {
    open("main");
    open("overlay");
    auto* overlay = GTK_WINDOW(app.native_window("overlay"));
    ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(overlay)));
    sink.emit(engine::UiEvent::Ui{engine::UiCommand::SetOverlayVisible{true}});
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(overlay)) != FALSE; }));

    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default())
                                 ? gdk_display_get_primary_monitor(gdk_display_get_default())
                                 : gdk_display_get_monitor(gdk_display_get_default(), 0),
                             &area);
    const int width = std::min(area.width - 48, 820);
    ASSERT_TRUE(spin_until([&] {
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(overlay, &x, &y);
        gtk_window_get_size(overlay, &w, &h);
        return w == width && h == 220 && x == area.x + (area.width - width) / 2 && y == area.y + area.height - 220 - 96;
    }));
}

TEST_F(UiSinkGui, MainWindowProbeFollowsItsVisibility) {
    open("main");
    host->show(kMainWindow);
    ASSERT_TRUE(spin_until([&] { return main_window_on_screen(*host); }));
    app.hide_window(kMainWindow);
    ASSERT_TRUE(spin_until([&] { return !main_window_on_screen(*host); }));
}

// What a window manager keeps on the windows: the workspace a window is on, and the one
// shown (EWMH). Set by hand here: the virtual display runs no window manager.
void set_cardinal(::Window window, const char* name, unsigned long value) {
    GdkDisplay* display = gdk_display_get_default();
    XChangeProperty(gdk_x11_display_get_xdisplay(display), window, gdk_x11_get_xatom_by_name_for_display(display, name),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    XSync(gdk_x11_display_get_xdisplay(display), False);
}

TEST_F(UiSinkGui, MainWindowOnAnotherWorkspaceIsNotOnScreen) {
    open("main");
    host->show(kMainWindow);
    ASSERT_TRUE(spin_until([&] { return main_window_on_screen(*host); }));
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(app.native_window(kMainWindow)));
    const ::Window root = gdk_x11_window_get_xid(gdk_get_default_root_window());
    const ::Window main = gdk_x11_window_get_xid(window);
    struct Case {
        unsigned long window_desktop;
        unsigned long current_desktop;
        bool on_screen;
    };
    const Case cases[] = {{0, 1, false}, {1, 1, true}, {0xFFFFFFFF, 2, true}, {2, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.window_desktop << " on " << c.current_desktop);
        set_cardinal(main, "_NET_WM_DESKTOP", c.window_desktop);
        set_cardinal(root, "_NET_CURRENT_DESKTOP", c.current_desktop);
        EXPECT_EQ(main_window_on_screen(*host), c.on_screen);
    }
    XDeleteProperty(gdk_x11_display_get_xdisplay(gdk_display_get_default()), root,
                    gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "_NET_CURRENT_DESKTOP"));
    EXPECT_TRUE(main_window_on_screen(*host));  // without a window manager's word: on screen
}

}  // namespace
}  // namespace qx::desktop
