// The application's tray on a virtual display: the indicator "main" is created over
// the desktop kit and the page's model becomes its menu through `set_tray_menu`.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/commands/tray_menu_command.hpp"
#include "qx/desktop/shell/hotkey_binding.hpp"
#include "qx/desktop/shell/tray_menu.hpp"
#include "qx/kit/application.hpp"
#include "qx/kit/ayatana_tray.hpp"
#include "qx/kit/product_config.hpp"

namespace qx::desktop {
namespace {

using nlohmann::json;

// Follows one tray from creation to a changed menu: create_tray writes the icon and registers the
// tray state, then two set_tray_menu calls replace its entries. The command is installed before
// the tray exists, so it has to find the state when it is called.
TEST(TraySmoke, IndicatorIsCreatedAndThePagesModelBecomesItsMenu) {
    kit::Application app({.config = &kit::product_config(), .grants = &kit::product_grants()});
    boost::asio::io_context io;
    CommandDispatcher d(io.get_executor());
    install_tray_menu_command(d);

    // The process id keeps test processes running at the same time out of each other's icon
    // folder.
    const auto dir = std::filesystem::temp_directory_path() / ("qx-tray-smoke-" + std::to_string(::getpid()));
    auto state = create_tray(app, d.states(), "Orvandelle", dir.string());
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_TRUE(d.states().has(ManagedState::TrayMenu));
    // Read as raw bytes, since the file must equal the built-in PNG exactly.
    std::ifstream in(dir / "qx-tray-main.png", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), tray_icon_png());

    // One entry of each shape: disabled with an icon, ticked, separator, submenu with a nested
    // entry, and one with an accelerator.
    json model = json::parse(R"({"items":[
        {"kind":"item","id":"tray.status","text":"Idle","enabled":false,"checked":null,"accelerator":null,"icon":"statusNone"},
        {"kind":"item","id":"tray.listen","text":"Listen","enabled":true,"checked":true,"accelerator":null,"icon":null},
        {"kind":"separator"},
        {"kind":"submenu","id":"tray.speak","text":"Speak","enabled":true,"items":[
            {"kind":"item","id":"tray.speak.off","text":"Off","enabled":true,"checked":false,"accelerator":null,"icon":null}]},
        {"kind":"item","id":"tray.start","text":"Start","enabled":true,"checked":null,"accelerator":"Alt+Super+T","icon":null}]})");
    // Nothing runs `io` in this test, so the reply has to arrive before invoke returns; a later
    // one would leave `reply` empty and fail the comparison with "ok null".
    const auto call = [&](const json& request) {
        std::string reply;
        EXPECT_TRUE(d.invoke("set_tray_menu", {{"request", request}}, "tray",
                             [&](bool ok, std::string text) { reply = (ok ? "ok " : "err ") + text; }));
        return reply;
    };
    EXPECT_EQ(call(model), "ok null");
    EXPECT_TRUE((*state)->has_menu());
    // The second call sends the same ids with a new text and tick, so it checks that an existing
    // menu is updated, not just a first one built.
    model["items"][0]["text"] = "Live";
    model["items"][1]["checked"] = false;
    EXPECT_EQ(call(model), "ok null");
    EXPECT_EQ((*state)->items()[0].text, "Live");

    (*state)->on_menu_event("tray.listen");  // puts the tick back and tells the pages
    std::filesystem::remove_all(dir);
}

// The accelerator the tray shows beside an entry names the keys the hotkey registers for
// the same binding text: the tray page writes the settings' bindings as accelerators.
TEST(TraySmoke, AcceleratorsShowTheModifiersTheHotkeysRegister) {
    kit::Application app({.config = &kit::product_config(), .grants = &kit::product_grants()});
    kit::AyatanaTray tray;
    // Translates the kit's modifier bits to GDK's so both sides can be compared: kAlt | kSuper
    // becomes GDK_MOD1_MASK | GDK_SUPER_MASK. A kit modifier without a line here would be lost
    // from the expected mask.
    const auto gdk_mask = [](std::uint8_t modifiers) {
        guint mask = 0;
        if ((modifiers & kit::kAlt) != 0) mask |= GDK_MOD1_MASK;
        if ((modifiers & kit::kControl) != 0) mask |= GDK_CONTROL_MASK;
        if ((modifiers & kit::kShift) != 0) mask |= GDK_SHIFT_MASK;
        if ((modifiers & kit::kSuper) != 0) mask |= GDK_SUPER_MASK;
        return mask;
    };
    // Mixes alias spellings, letter case and one to two modifiers, because two separate parsers,
    // parse_binding and read_accelerator, must agree on each text.
    for (const char* text : {"CmdOrCtrl+Alt+T", "CommandOrControl+Shift+M", "cmdorcontrol+P", "CommandOrCtrl+F5",
                             "Cmd+Q", "Ctrl+Alt+M", "Alt+Super+S", "Option+Space"}) {
        // Names the binding in a failure message, as the assertions below are the same for each
        // text.
        SCOPED_TRACE(text);
        const auto registered = parse_binding(text);
        ASSERT_TRUE(registered.has_value());
        const auto shown = tray.read_accelerator(text);
        ASSERT_TRUE(shown.has_value());
        // Only the modifiers are compared; the key itself is not checked here.
        EXPECT_EQ(shown->modifiers, gdk_mask(registered->modifiers));
    }
}

}  // namespace
}  // namespace qx::desktop
