// The fixture pages in a kit application, for end-to-end tests:
//     qx_kit_test_app [--automation] [--print-display]
// The page's "echo" command answers {text} with the same text. With --print-display it
// prints the type of the display that the application opened (GdkX11Display) and ends.
#include <cstdio>
#include <cstring>

#include <gdk/gdk.h>

#include <nlohmann/json.hpp>

#include "fixture_assets.hpp"
#include "kit_test_config.hpp"
#include "qx/kit/application.hpp"
#include "qx/kit/product_config.hpp"

int main(int argc, char** argv) {
    bool automation = false;
    bool print_display = false;
    for (int i = 1; i < argc; ++i) {
        automation = automation || std::strcmp(argv[i], "--automation") == 0;
        print_display = print_display || std::strcmp(argv[i], "--print-display") == 0;
    }

    qx::kit::Application app({.config = &qx::kit::testing::test_config(),
                              .assets = qx::kit::testing::fixture_assets(),
                              .grants = &qx::kit::product_grants(),
                              .automation = automation});
    if (print_display) {
        std::printf("%s\n", G_OBJECT_TYPE_NAME(gdk_display_get_default()));
        return 0;
    }
    app.set_command_handler([](const qx::kit::CommandContext& c, const nlohmann::json& args, qx::kit::Reply reply) {
        if (c.command == "echo") reply.ok({{"text", args.value("text", "")}, {"window", c.window}});
        else reply.err({{"code", "not_found"}, {"message", "unknown command " + c.command}});
    });
    if (auto created = app.create_window("main"); !created) return 1;
    return app.run();
}
