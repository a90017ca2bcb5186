#pragma once

// Opens a URL with the system's default handler (the browser for web pages). The
// application implements it over the desktop's opener; no particular program is named.

#include <expected>
#include <string>

namespace qx::account {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;

    // Hands the URL to the default handler; the error text when that is refused (no
    // default browser, a malformed URL).
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace qx::account
