#pragma once

// The parts of an endpoint URL that a connection needs, read the same way for the
// WebSocket and the HTTP requests.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qx::net::detail {

struct EndpointUrl {
    std::string scheme;       // lower case
    std::string host;         // as written (an IPv6 address with its brackets)
    std::uint16_t port = 0;   // the explicit port, 0 when the URL has none
    std::string authority;    // the Host header: the host and, when explicit, ":" and the port
    std::string target;       // path ("/" when empty) and query
};

// Fails with the reason: the parser's text, "URL has no host" or "invalid port number".
[[nodiscard]] std::expected<EndpointUrl, std::string> parse_endpoint_url(std::string_view url);

}  // namespace qx::net::detail
