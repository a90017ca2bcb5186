#pragma once

// The parts of an endpoint URL that a connection needs, read the same way for the
// WebSocket and the HTTP requests.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qx/net/secure_url.hpp"

namespace qx::net::detail {

struct EndpointUrl {
    std::string scheme;       // lower case
    std::string host;         // as written (an IPv6 address with its brackets)
    std::uint16_t port = 0;   // the explicit port, 0 when the URL has none
    std::string authority;    // the Host header: the host and, when explicit, ":" and the port
    std::string target;       // path ("/" when empty) and query
};

// Fails with the reason: the parser's text, "URL has no host", "URL host is not a name
// or an address" (an address followed by more name, "127.0.0.1.example") or "invalid
// port number".
[[nodiscard]] std::expected<EndpointUrl, std::string> parse_endpoint_url(std::string_view url);

// is_secure_url() of a parsed URL.
[[nodiscard]] bool is_secure_endpoint(const EndpointUrl& url, SecureScheme scheme, bool plain_on_loopback);

}  // namespace qx::net::detail
