/*
 * Copies the product's configuration on the first call, swaps its window list for three fixture
 * windows and hands out that one copy by reference from then on.
 */
#include "kit_test_config.hpp"

#include "qx/kit/product_config.hpp"

namespace qx::kit::testing {

const AppConfig& test_config() {
    // Static, so the address an application holds stays valid until the program ends.
    static const AppConfig config = [] {
        AppConfig c = product_config();
        // With `create` false, run() opens none of them; callers use create_window().
        c.windows = {
            WindowConfig{.label = "main", .url = "index.html", .title = "Fixture", .width = 800, .height = 600,
                         .create = false},
            WindowConfig{.label = "overlay", .url = "page.html", .title = "Overlay", .width = 320, .height = 200,
                         .create = false, .focus = false, .visible = false, .decorations = false, .transparent = true},
            WindowConfig{.label = "stranger", .url = "index.html", .title = "Stranger", .width = 300, .height = 200,
                         .create = false},
        };
        return c;
    }();
    return config;
}

}  // namespace qx::kit::testing
