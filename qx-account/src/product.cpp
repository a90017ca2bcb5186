#include "qx/account/product.hpp"

#include <cstdlib>

#include "qx/unicode.hpp"

namespace qx::account {

bool development_build() {
#ifdef QX_DEVELOPMENT_SETTINGS
    return true;
#else
    return false;
#endif
}

std::string user_agent() { return std::string(kProductName) + "/" + std::string(kProductVersion) + " (Linux)"; }

std::string site_url(const EnvReader& env, bool allow_setting) {
    if (!allow_setting) return std::string(kBuiltInSite);
    std::optional<std::string> setting;
    if (env) {
        setting = env("QX_SITE_URL");
    } else if (const char* value = std::getenv("QX_SITE_URL")) {
        setting = value;
    }
    if (!setting) return std::string(kBuiltInSite);
    std::string_view url = unicode::trim(*setting);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url.empty() ? std::string(kBuiltInSite) : std::string(url);
}

std::expected<net::HttpClient, net::HttpError> build_server_client(std::optional<std::string> proxy,
                                                                   rt::RuntimeClock* clock) {
    return net::HttpClient::build(
        {.user_agent = user_agent(), .proxy = std::move(proxy), .timeout = kServerRequestTimeout, .clock = clock});
}

}  // namespace qx::account
