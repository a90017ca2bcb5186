/*
 * Chooses the site the account code talks to, and builds the HTTP client with this product's user
 * agent, timeout and reply size limit. The site is the built-in one unless an override is allowed,
 * set, not blank and accepted by the address check. A refused override is logged without its value
 * and the built-in site is used instead.
 */
#include "qx/account/product.hpp"

#include <cstdlib>

#include "qx/log.hpp"
#include "qx/net/secure_url.hpp"
#include "qx/unicode.hpp"

namespace qx::account {
namespace {

constexpr std::string_view kTarget = "qx_account::product";

}  // namespace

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
    // A reader passed in replaces the process environment: when it finds nothing, std::getenv is
    // not asked.
    if (env) {
        setting = env("QX_SITE_URL");
    } else if (const char* value = std::getenv("QX_SITE_URL")) {
        setting = value;
    }
    if (!setting) return std::string(kBuiltInSite);
    // A view into `setting`, copied out on return. Slashes at the end are dropped because
    // authorize_url joins its path straight onto the site, where a leftover one would double up.
    std::string_view url = unicode::trim(*setting);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.empty()) return std::string(kBuiltInSite);
    // The token, the proof key and the one-time code go to this address: in the clear
    // only to this machine.
    if (!net::is_secure_url(url, net::SecureScheme::https, true)) {
        log::warn(kTarget, "ignoring QX_SITE_URL: https:// or a plain address of this machine only");
        return std::string(kBuiltInSite);
    }
    return std::string(url);
}

std::expected<net::HttpClient, net::HttpError> build_server_client(std::optional<std::string> proxy,
                                                                   rt::RuntimeClock* clock,
                                                                   std::optional<net::TlsClientConfig::Result> tls) {
    return net::HttpClient::build(
        {.user_agent = user_agent(),
         .proxy = std::move(proxy),
         .timeout = kServerRequestTimeout,
         .max_body_bytes = kMaxServerReplyBytes,
         .clock = clock,
         .tls = std::move(tls)});
}

}  // namespace qx::account
