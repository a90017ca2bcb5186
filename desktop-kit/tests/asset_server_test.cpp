/*
 * Checks how a requested path becomes a served asset, and which content security policy goes out
 * with it. The server works on the fixture assets with the product's real policy, and its answers
 * are compared with what the asset table holds. One test gives it a damaged table instead, to
 * reach the error answer.
 */
#include "qx/kit/asset_server.hpp"

#include <gtest/gtest.h>

#include "fixture_assets.hpp"
#include "qx/kit/product_config.hpp"

namespace {

qx::kit::AssetServer fixture_server() {
    return qx::kit::AssetServer(qx::kit::testing::fixture_assets(), qx::kit::product_config().csp);
}

TEST(AssetServerTest, PathsAndTheirFallbacks) {
    auto server = fixture_server();
    // A path without an extension may find its ".html" file or the "index.html" of a folder, and
    // what matches nothing gets the main page. The query and fragment are cut off and escapes are
    // decoded before the lookup, so "/assets%2Fapp.js" finds the script. Dots and double slashes
    // are not tidied up: such a path is simply an unknown key.
    const struct {
        const char* path;
        const char* served;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/page.html", "/page.html"},
        {"/page", "/page.html"},
        {"/docs", "/docs/index.html"},
        {"/settings/account", "/index.html"},       // a client-side route
        {"/assets/app.js?v=2#top", "/assets/app.js"},
        {"/assets/app.js#frag?x", "/assets/app.js"},
        {"/%70age.html", "/page.html"},
        {"/assets%2Fapp.js", "/assets/app.js"},
        {"/Page.html", "/index.html"},               // keys are case-sensitive
        {"/PAGE", "/index.html"},
        {"/%zz", "/index.html"},                     // bad escape: no such asset
        {"/%", "/index.html"},
        {"/../index.html", "/index.html"},
        {"//page.html", "/index.html"},
    };
    for (const auto& c : cases) {
        auto r = server.serve(c.path);
        // Unknown paths answer 200 as well, because the main page is served for them.
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.key, c.served) << c.path;
        // Checks the bytes too, so the right key with another asset's body would fail.
        EXPECT_EQ(r.body, *qx::kit::testing::fixture_assets().get(c.served)) << c.path;
    }
}

TEST(AssetServerTest, ContentTypesAndPolicyOnPagesOnly) {
    auto server = fixture_server();
    auto page = server.serve("/index.html");
    EXPECT_EQ(page.content_type, "text/html");
    ASSERT_TRUE(page.csp.has_value());

    auto module = server.serve("/assets/app.js");
    EXPECT_EQ(module.content_type, "text/javascript");
    EXPECT_FALSE(module.csp.has_value());

    auto style = server.serve("/assets/style.css");
    EXPECT_EQ(style.content_type, "text/css");
    EXPECT_FALSE(style.csp.has_value());
}

TEST(AssetServerTest, PagePolicyAddsScriptSrcWithHashes) {
    auto server = fixture_server();
    auto table = qx::kit::testing::fixture_assets();
    const std::string module_hash = qx::kit::csp_script_hash(*table.get("/assets/app.js"));
    // Must match the inline script of the fixture's main page byte for byte, since the hash covers
    // the exact text.
    const std::string inline_hash = qx::kit::csp_script_hash("window.inlineRan = true;");
    const std::string configured = qx::kit::product_config().csp;

    // The order counts in this comparison: the hash of the module, which goes to both pages, comes
    // before the one of the page's own script.
    EXPECT_EQ(server.serve("/").csp, configured + "; script-src 'self' " + module_hash + " " + inline_hash);
    EXPECT_EQ(server.serve("/page").csp, configured + "; script-src 'self' " + module_hash);
}

TEST(AssetServerTest, FailsWhenNotEvenTheMainPageExists) {
    constexpr std::uint8_t cut[] = {0x1b};  // the start of a brotli stream, nothing more
    // The key exists but its value cannot be unpacked. "/missing" ends in 500 as well, because its
    // fallback is this same page.
    const qx::kit::EmbeddedAsset assets[] = {{"/index.html", cut}};
    qx::kit::AssetServer server(qx::kit::AssetTable({assets, {}, {}}), "default-src 'self'");
    for (auto path : {"/", "/index.html", "/missing"}) {
        auto r = server.serve(path);
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_FALSE(r.csp.has_value());
    }
}

TEST(AssetServerTest, PercentDecoding) {
    EXPECT_EQ(qx::kit::percent_decode("a%20b%2f%2F"), "a b//");
    // Three escapes give the three UTF-8 bytes of one character: decoding works on bytes, not on
    // characters.
    EXPECT_EQ(qx::kit::percent_decode("%e4%b8%ad"), "\xe4\xb8\xad");
    EXPECT_EQ(qx::kit::percent_decode("plain"), "plain");
    // Cut off after the sign, cut off after one digit, a digit that is not hexadecimal, and a
    // second sign in place of digits. Each refuses the whole text.
    for (auto bad : {"%", "%2", "a%g0", "%%"}) EXPECT_FALSE(qx::kit::percent_decode(bad).has_value()) << bad;
}

}  // namespace
