/*
 * Builds a website address as site, optional locale segment and page path, then hands it to the
 * account to open in the browser.
 */
#include "qx/account/site_pages.hpp"

#include <array>
#include <string>

#include "qx/account/account.hpp"

namespace qx::account {

// The match is exact after ASCII lowercasing: "zh-TW" becomes "zh-tw" and gives "/zh-tw", while
// "de-AT" has no entry and gives an empty path, as does "en". The returned view points at a string
// literal, so it outlives the local copy.
std::string_view site_locale_path(std::string_view language) {
    std::string code(language);
    for (char& c : code) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    struct Prefix {
        std::string_view code;
        std::string_view path;
    };
    static constexpr std::array<Prefix, 16> kPrefixes = {{
        {"zh", "/zh-cn"},    {"zh-cn", "/zh-cn"},   {"zh-hans", "/zh-cn"}, {"zh-tw", "/zh-tw"},
        {"zh-hk", "/zh-tw"}, {"zh-hant", "/zh-tw"}, {"pt", "/pt-br"},      {"pt-br", "/pt-br"},
        {"ja", "/ja"},       {"ko", "/ko"},         {"de", "/de"},         {"fr", "/fr"},
        {"es", "/es"},       {"it", "/it"},         {"id", "/id"},         {"vi", "/vi"},
    }};
    for (const auto& p : kPrefixes) {
        if (p.code == code) return p.path;
    }
    return {};
}

std::string_view account_page_path(engine::AccountPage page) {
    switch (page) {
        case engine::AccountPage::Overview: return "/account";
        case engine::AccountPage::Usage: return "/account/usage";
        case engine::AccountPage::Devices: return "/account/devices";
        case engine::AccountPage::Meetings: return "/account/meetings";
        case engine::AccountPage::Terms: return "/legal/terms";
        case engine::AccountPage::Privacy: return "/legal/privacy";
    }
    // Reached only by a value outside the cases above.
    return "/account";
}

// Both path parts bring their own leading slash, so "pt" with Usage appends
// "/pt-br/account/usage"; an empty locale part leaves just "/account/usage".
void open_account_page(const Account& account, engine::AccountPage page, std::string_view language) {
    std::string url = account.site();
    url += site_locale_path(language);
    url += account_page_path(page);
    account.open_in_browser(url);
}

}  // namespace qx::account
