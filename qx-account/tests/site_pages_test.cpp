// The site's locale prefixes and the account pages opened in the browser.

#include "qx/account/site_pages.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::account {
namespace {

using engine::AccountPage;

// Pins the language-to-prefix table by calling `site_locale_path` directly, then drives
// `open_account_page` through the fixture and reads the resulting URLs back from `opener`. Each
// expected URL is the account's base address, the language's prefix and the page's path, in that
// order. The last test makes the opener refuse and looks for the outcome in the log, since the
// call hands nothing back to check.
TEST(SiteLocalePathTest, LanguagesMapToTheSitesPrefixes) {
    struct Case {
        std::string language;
        std::string prefix;
    };
    // Case is ignored but the whole tag has to match: "ZH-HK" gives "/zh-tw", while "ja-JP" gets
    // no prefix although "ja" has one. An underscore, a leading space or a non-ASCII letter such
    // as "İ" also ends in the empty prefix.
    const std::vector<Case> cases = {
        {"zh", "/zh-cn"},      {"zh-CN", "/zh-cn"},   {"zh-Hans", "/zh-cn"}, {"zh-tw", "/zh-tw"},
        {"ZH-HK", "/zh-tw"},   {"zh-hant", "/zh-tw"}, {"pt", "/pt-br"},      {"pt-BR", "/pt-br"},
        {"ja", "/ja"},         {"KO", "/ko"},         {"de", "/de"},         {"fr", "/fr"},
        {"es", "/es"},         {"it", "/it"},         {"id", "/id"},         {"vi", "/vi"},
        {"en", ""},            {"en-US", ""},         {"en-GB", ""},         {"", ""},
        {"zh-mo", ""},         {"pt-PT", ""},         {"ja-JP", ""},         {"zh_CN", ""},
        {" zh", ""},           {"ru", ""},            {"ZH-HANS", "/zh-cn"}, {"İt", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(site_locale_path(c.language), c.prefix) << c.language;
    }
}

class SitePagesTest : public testing::AccountTest {};

TEST_F(SitePagesTest, AccountPagesOpenAtTheSiteWithTheLanguagesPrefix) {
    struct Case {
        AccountPage page;
        std::string language;
        std::string url;
    };
    const std::vector<Case> cases = {
        {AccountPage::Devices, "en", "https://site.test/account/devices"},
        {AccountPage::Usage, "ja", "https://site.test/ja/account/usage"},
        {AccountPage::Privacy, "pt", "https://site.test/pt-br/legal/privacy"},
        {AccountPage::Overview, "ZH-HK", "https://site.test/zh-tw/account"},
        {AccountPage::Meetings, "zh-CN", "https://site.test/zh-cn/account/meetings"},
        {AccountPage::Terms, "fr", "https://site.test/fr/legal/terms"},
        {AccountPage::Terms, "zh-mo", "https://site.test/legal/terms"},
    };
    const Account account = make_account("https://site.test");
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        open_account_page(account, c.page, c.language);
        expected.push_back(c.url);
    }
    // Comparing whole lists also catches a missing, extra or reordered open.
    EXPECT_EQ(opener->urls(), expected);
}

TEST_F(SitePagesTest, ARefusedOpenIsOnlyLogged) {
    opener->refuse("no default browser");
    const Account account = make_account("https://site.test");
    qx::testing::LogCapture logs;
    open_account_page(account, AccountPage::Overview, "en");
    const auto lines = logs.find("open browser");
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    ASSERT_NE(lines[0].field("error"), nullptr);
    EXPECT_EQ(*lines[0].field("error"), "no default browser");
    // A refused open leaves the account in its default state.
    EXPECT_EQ(account.get_account(), AccountState{});
}

}  // namespace
}  // namespace qx::account
