/*
 * Decides whether an endpoint URL counts as secure. The TLS scheme of the requested kind passes;
 * its plain counterpart passes only for a loopback host and when the caller permits it. A URL that
 * does not parse is refused.
 */
#include "qx/net/secure_url.hpp"

#include "endpoint_url.hpp"
#include "qx/net/proxy_setting.hpp"

namespace qx::net {

bool detail::is_secure_endpoint(const EndpointUrl& url, SecureScheme scheme, bool plain_on_loopback) {
    const bool https = scheme == SecureScheme::https;
    if (url.scheme == (https ? "https" : "wss")) return true;
    return plain_on_loopback && url.scheme == (https ? "http" : "ws") && is_loopback_host(url.host);
}

bool is_secure_url(std::string_view url, SecureScheme scheme, bool plain_on_loopback) {
    const auto parsed = detail::parse_endpoint_url(url);
    return parsed && detail::is_secure_endpoint(*parsed, scheme, plain_on_loopback);
}

}  // namespace qx::net
