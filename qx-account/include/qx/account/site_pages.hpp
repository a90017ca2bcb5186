#pragma once

// The account pages of the product's web site, opened in the default browser. The
// site serves each language under its own path prefix:
//
//     site_locale_path("zh-HK")                              // "/zh-tw"
//     site_locale_path("en")                                 // "" (the site's default)
//     open_account_page(account, AccountPage::Devices, "pt")  // {site}/pt-br/account/devices

#include <string_view>

#include "qx/engine/ui_command.hpp"

namespace qx::account {

class Account;

// The site's path prefix of a user-interface language code, compared in full after
// ASCII lower-casing; empty for English and every language the site has no pages for.
[[nodiscard]] std::string_view site_locale_path(std::string_view language);

// The page's path after the locale prefix: "/account", "/account/usage", "/account/devices",
// "/account/meetings", "/legal/terms", "/legal/privacy".
[[nodiscard]] std::string_view account_page_path(engine::AccountPage page);

// Opens `site` + prefix + page path in the browser (a refusal is only logged).
void open_account_page(const Account& account, engine::AccountPage page, std::string_view language);

}  // namespace qx::account
