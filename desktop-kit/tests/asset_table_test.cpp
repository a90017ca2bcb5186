/*
 * Checks the table of compressed assets against the fixture files on disk, then the script hashes
 * and the search for inline scripts that the page policies rest on. The table is read by exact key
 * and gives back unpacked bytes, or nothing if the key is unknown or the value is damaged. Damage
 * is tested on a copy of the table in which one value is swapped.
 */
#include "qx/kit/asset_table.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_assets.hpp"
#include "qx/kit/html_scripts.hpp"

namespace {

// Binary mode keeps line ends as they are on disk, so the comparison is byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_fixture(const std::string& rel) {
    std::ifstream in(std::filesystem::path(QX_KIT_FIXTURE_DIR) / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AssetTableTest, HoldsEveryFileByExactKey) {
    auto table = qx::kit::testing::fixture_assets();
    // The expected keys are in sorted order, and the comparison depends on it.
    EXPECT_EQ(table.keys(), (std::vector<std::string_view>{"/assets/app.js", "/assets/style.css",
                                                           "/docs/index.html", "/index.html", "/page.html"}));
    for (auto rel : {"index.html", "page.html", "docs/index.html", "assets/app.js", "assets/style.css"}) {
        EXPECT_EQ(table.get(std::string("/") + rel), read_fixture(rel)) << rel;
    }
    // The table knows no fallbacks: "/" and a missing leading slash find nothing here, while the
    // asset server turns "/" into the main page.
    for (auto key : {"/Index.html", "index.html", "/index.htm", "/assets", "", "/"}) {
        EXPECT_FALSE(table.get(key).has_value()) << key;
    }
}

TEST(AssetTableTest, StoredValuesAreCompressed) {
    auto table = qx::kit::testing::fixture_assets();
    for (const auto& asset : table.data().assets) {
        auto plain = table.get(asset.key);
        ASSERT_TRUE(plain.has_value());
        // Shows that the fixture really goes through the decoder: a table holding plain bytes
        // would fail here.
        EXPECT_NE(std::string(asset.brotli.begin(), asset.brotli.end()), *plain) << asset.key;
    }
}

// A copy of the fixture table whose "/index.html" value is replaced by `bytes`.
struct DamagedTable {
    // The table refers to the entries and the changed bytes without owning them, so the three are
    // kept together in one struct.
    std::vector<qx::kit::EmbeddedAsset> assets;
    std::vector<std::uint8_t> bytes;
    qx::kit::AssetTable table;
};

// A plain function pointer is enough, because the lambdas passed in capture nothing.
DamagedTable damage_index(std::vector<std::uint8_t> (*change)(std::span<const std::uint8_t>)) {
    auto original = qx::kit::testing::fixture_assets().data();
    DamagedTable d;
    d.assets.assign(original.assets.begin(), original.assets.end());
    for (auto& a : d.assets) {
        if (a.key == "/index.html") {
            d.bytes = change(a.brotli);
            // The entry now points into d.bytes, so that vector must not be changed or outlived by
            // the table after this line.
            a.brotli = d.bytes;
        }
    }
    // Hashes and page lists are taken over unchanged, so only the content of one asset differs
    // from the fixture.
    d.table = qx::kit::AssetTable({d.assets, original.global_hashes, original.pages});
    return d;
}

TEST(AssetTableTest, DamagedValueCountsAsAbsent) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> (*change)(std::span<const std::uint8_t>);
    } cases[] = {
        {"truncated by one byte", [](std::span<const std::uint8_t> b) { return std::vector(b.begin(), b.end() - 1); }},
        {"half", [](std::span<const std::uint8_t> b) { return std::vector(b.begin(), b.begin() + b.size() / 2); }},
        {"empty", [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>{}; }},
        {"trailing byte", [](std::span<const std::uint8_t> b) {
             auto v = std::vector(b.begin(), b.end());
             // The stream before this byte is complete, so the table has to notice that input is
             // left over after decoding.
             v.push_back(0);
             return v;
         }},
        {"not brotli", [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>{'<', 'h', 't', 'm', 'l'}; }},
    };
    for (const auto& c : cases) {
        auto d = damage_index(c.change);
        EXPECT_FALSE(d.table.get("/index.html").has_value()) << c.name;
        // Damage to one value must leave the other assets readable.
        EXPECT_TRUE(d.table.get("/page.html").has_value()) << c.name;
    }
}

TEST(AssetTableTest, ScriptHashesMatchServedBytes) {
    auto table = qx::kit::testing::fixture_assets();
    auto module = table.get("/assets/app.js");
    ASSERT_TRUE(module.has_value());
    const std::string module_hash = qx::kit::csp_script_hash(*module);
    // A SHA-256 digest has 32 bytes, which make 44 Base64 characters ending in one "=". With the 8
    // characters of "'sha256-" and the closing quote that is 53.
    EXPECT_EQ(module_hash.size(), 53u);
    EXPECT_TRUE(module_hash.starts_with("'sha256-") && module_hash.ends_with("='"));

    // The inline script of the main page is listed for that page only.
    const std::string inline_hash = qx::kit::csp_script_hash("window.inlineRan = true;");
    EXPECT_EQ(table.page_hashes("/index.html"), (std::vector<std::string>{module_hash, inline_hash}));
    EXPECT_EQ(table.page_hashes("/page.html"), (std::vector<std::string>{module_hash}));
    // A page the table does not know still gets the hash shared by the pages, and nothing more.
    EXPECT_EQ(table.page_hashes("/unknown.html"), (std::vector<std::string>{module_hash}));
}

TEST(CspHashTest, KnownDigest) {
    // SHA-256("") in standard Base64 with its padding.
    EXPECT_EQ(qx::kit::csp_script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(InlineScriptsTest, FindsOnlyScriptsWithoutSrc) {
    // A closed but empty script counts as one empty result, while one that is never closed gives
    // none. "data-src" does not make a script external, but "SRC" in capitals does.
    const struct {
        const char* html;
        std::vector<std::string_view> want;
    } cases[] = {
        {"<script>a()</script>", {"a()"}},
        {"<SCRIPT type=\"module\">b()</Script >", {"b()"}},
        {"<script src=\"/x.js\"></script><script>c()</script>", {"c()"}},
        {"<script type=module crossorigin SRC='/x.js'></script>", {}},
        {"<script data-src=\"x\">d()</script>", {"d()"}},
        {"<scripts>no</scripts><script\n>e()</script>", {"e()"}},
        {"<script>unterminated", {}},
        {"<p>no scripts</p>", {}},
        {"<script></script>", {""}},
    };
    for (const auto& c : cases) {
        // The views are compared by their text, so it does not matter that they point into
        // different strings.
        EXPECT_EQ(qx::kit::inline_scripts(c.html), c.want) << c.html;
    }
}

}  // namespace
