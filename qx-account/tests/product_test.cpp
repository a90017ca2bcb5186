/*
 * Checks the exact user agent text and, through a table of settings run against site_url, when a
 * configured site address is used and when the built-in one is kept.
 */
#include "qx/account/product.hpp"

#include <gtest/gtest.h>

namespace qx::account {
namespace {

TEST(ProductTest, UserAgentNamesTheProductVersionAndPlatform) {
    EXPECT_EQ(user_agent(), "Orvandelle/0.1.9 (Linux)");
}

TEST(ProductTest, TheSiteSettingIsHonouredOnlyWhereAllowed) {
    struct Case {
        std::optional<std::string> setting;
        bool allowed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, "https://orvandelle.app"},
        {"http://127.0.0.1:8787", true, "http://127.0.0.1:8787"},
        {" http://127.0.0.1:8787// ", true, "http://127.0.0.1:8787"},
        {"   ", true, "https://orvandelle.app"},
        {"http://127.0.0.1:8787", false, "https://orvandelle.app"},
        {"http://localhost:8787/", true, "http://localhost:8787"},
        {"https://staging.example", true, "https://staging.example"},
        // Plain http:// to another machine would carry the token in the clear.
        {"http://staging.example", true, "https://orvandelle.app"},
        {"HTTP://192.168.1.20:8787", true, "https://orvandelle.app"},
        {"ftp://127.0.0.1", true, "https://orvandelle.app"},
        {"staging.example", true, "https://orvandelle.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("<unset>"));
        // The reader answers to QX_SITE_URL alone, so a lookup under another name would miss the
        // setting and fail the rows that expect it.
        const EnvReader env = [&](std::string_view name) -> std::optional<std::string> {
            return name == "QX_SITE_URL" ? c.setting : std::nullopt;
        };
        EXPECT_EQ(site_url(env, c.allowed), c.expected);
    }
}

}  // namespace
}  // namespace qx::account
