// The asset table built from the real production build of the web UI.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "qx/kit/asset_server.hpp"
#include "qx/kit/product_config.hpp"
#include "ui_assets.hpp"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison needs. A
// file that cannot be opened reads as empty.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(UiAssetsTest, EveryBuiltFileIsServedUnchanged) {
    auto table = qx::kit::testing::ui_assets();
    std::vector<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(QX_KIT_UI_DIST)) {
        if (!e.is_regular_file()) continue;
        // Builds the key the table uses, with forward slashes on any platform: index.html in the
        // top folder becomes "/index.html".
        auto key = "/" + fs::relative(e.path(), QX_KIT_UI_DIST).generic_string();
        on_disk.push_back(key);
        // A key missing from the table gives an empty optional, which equals no string, so absence
        // fails here too.
        EXPECT_EQ(table.get(key), read_file(e.path())) << key;
    }
    // Directory iteration has no fixed order, while the comparison below expects the table's keys
    // in ascending order. Comparing whole lists also catches table entries that have no file on
    // disk.
    std::ranges::sort(on_disk);
    auto keys = table.keys();
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), on_disk);
    // The three pages and their scripts at least; the exact count follows the UI's chunking.
    EXPECT_GE(keys.size(), 4u);
}

TEST(UiAssetsTest, PagesCarryThePolicyWithEveryModuleHash) {
    auto table = qx::kit::testing::ui_assets();
    std::vector<std::string> module_hashes;
    for (auto key : table.keys()) {
        if (key.ends_with(".js")) module_hashes.push_back(qx::kit::csp_script_hash(*table.get(key)));
    }
    // The policy is compared as one string, so the hashes must stand in the same sorted order as
    // in the table.
    std::ranges::sort(module_hashes);
    ASSERT_FALSE(module_hashes.empty());

    std::string script_src = "script-src 'self'";
    for (const auto& h : module_hashes) script_src += " " + h;

    // The configured policy goes in without the script hashes; the server is expected to append ";
    // " and the script-src directive to it.
    qx::kit::AssetServer server(table, qx::kit::product_config().csp);
    const struct {
        const char* path;
        const char* window;
    } pages[] = {{"/index.html", "main"}, {"/overlay.html", "overlay"}, {"/tray.html", "tray"}};
    for (const auto& p : pages) {
        auto r = server.serve(p.path);
        EXPECT_EQ(r.key, p.path);
        ASSERT_TRUE(r.csp.has_value()) << p.path;
        EXPECT_EQ(*r.csp, qx::kit::product_config().csp + "; " + script_src) << p.path;
        // The window marker in the body shows that the right page came back, not merely some page
        // with the right policy.
        EXPECT_NE(r.body.find(std::string("data-window=\"") + p.window + "\""), std::string::npos) << p.path;
        EXPECT_TRUE(table.page_hashes(p.path) == module_hashes) << "pages hold no inline script: " << p.path;

        // Everything a page loads is in the table.
        std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
        int refs = 0;
        // Capture group 1 is the path without the attribute name and quotes, which is the form of
        // a table key.
        for (std::sregex_iterator it(r.body.begin(), r.body.end(), ref), end; it != end; ++it, ++refs) {
            EXPECT_TRUE(table.get((*it)[1].str()).has_value()) << p.path << " -> " << (*it)[1];
        }
        // Without a minimum, a page in which the pattern matched nothing would pass the loop above
        // unchecked.
        EXPECT_GE(refs, 2) << p.path;  // at least the page's module and a style sheet
    }
}

TEST(UiAssetsTest, ClientRouteYieldsTheMainPage) {
    qx::kit::AssetServer server(qx::kit::testing::ui_assets(), qx::kit::product_config().csp);
    // None of these paths names a built file. A path starting with /overlay or /tray yields that
    // window's page, and the others, with or without a query, yield the main page.
    for (auto path : {"/settings/account", "/onboarding?step=connect", "/overlay", "/tray"}) {
        auto r = server.serve(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.key, std::string_view(path).starts_with("/overlay")  ? "/overlay.html"
                         : std::string_view(path).starts_with("/tray") ? "/tray.html"
                                                                       : "/index.html")
            << path;
    }
}

}  // namespace
