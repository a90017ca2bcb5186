// The application's tray on a virtual display: the indicator "main" is created over
// the desktop kit and the page's model becomes its menu through `set_tray_menu`.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/desktop/command_dispatcher.hpp"
#include "qx/desktop/tray_menu.hpp"
#include "qx/kit/application.hpp"
#include "qx/kit/product_config.hpp"

namespace qx::desktop {
namespace {

using nlohmann::json;

TEST(TraySmoke, IndicatorIsCreatedAndThePagesModelBecomesItsMenu) {
    kit::Application app({.config = &kit::product_config(), .grants = &kit::product_grants()});
    boost::asio::io_context io;
    CommandDispatcher d(io.get_executor());
    install_tray_menu_command(d);

    const auto dir = std::filesystem::temp_directory_path() / ("qx-tray-smoke-" + std::to_string(::getpid()));
    auto state = create_tray(app, d.states(), "Orvandelle", dir.string());
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_TRUE(d.states().has(ManagedState::TrayMenu));
    std::ifstream in(dir / "qx-tray-main.png", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), tray_icon_png());

    json model = json::parse(R"({"items":[
        {"kind":"item","id":"tray.status","text":"Idle","enabled":false,"checked":null,"accelerator":null,"icon":"statusNone"},
        {"kind":"item","id":"tray.listen","text":"Listen","enabled":true,"checked":true,"accelerator":null,"icon":null},
        {"kind":"separator"},
        {"kind":"submenu","id":"tray.speak","text":"Speak","enabled":true,"items":[
            {"kind":"item","id":"tray.speak.off","text":"Off","enabled":true,"checked":false,"accelerator":null,"icon":null}]},
        {"kind":"item","id":"tray.start","text":"Start","enabled":true,"checked":null,"accelerator":"Alt+Super+T","icon":null}]})");
    const auto call = [&](const json& request) {
        std::string reply;
        EXPECT_TRUE(d.invoke("set_tray_menu", {{"request", request}}, "tray",
                             [&](bool ok, std::string text) { reply = (ok ? "ok " : "err ") + text; }));
        return reply;
    };
    EXPECT_EQ(call(model), "ok null");
    EXPECT_TRUE((*state)->has_menu());
    model["items"][0]["text"] = "Live";
    model["items"][1]["checked"] = false;
    EXPECT_EQ(call(model), "ok null");
    EXPECT_EQ((*state)->items()[0].text, "Live");

    (*state)->on_menu_event("tray.listen");  // puts the tick back and tells the pages
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx::desktop
