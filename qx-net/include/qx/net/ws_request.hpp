#pragma once

// A WebSocket handshake request: the endpoint URL and the header fields the caller
// adds (an authorization header, for example). The client adds the standard upgrade
// fields (Host, Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version) itself.
//
//     auto req = qx::net::WsRequest::from_url("wss://api.example.com/v1/realtime?model=m");
//     if (!req) return fail(req.error());               // kind invalid_url
//     if (!req->set_header("authorization", "Bearer " + key)) return bad_key();
//
// A request holds secrets (a bearer token in a header, an API key in the query):
// it has no printed form, and nothing in this library logs it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/net/ws_error.hpp"

namespace qx::net {

// Whether `value` may stand in a header field: no byte below 32 other than the
// horizontal tab, and no byte 127.
[[nodiscard]] bool is_valid_header_value(std::string_view value);

class WsRequest {
public:
    // Parses the endpoint URL. A text that is not a URL, or a URL without a host, fails
    // with an `invalid_url` error carrying the reason. The scheme is not checked here:
    // a URL with an explicit port and a scheme other than ws or wss is refused by the
    // handshake, one without a port by the connect.
    [[nodiscard]] static std::expected<WsRequest, WsError> from_url(std::string_view url);

    // Sets a header field, replacing any field of the same name (ASCII case-blind);
    // false, and nothing set, when the value cannot stand in a header (see
    // is_valid_header_value).
    bool set_header(std::string_view name, std::string_view value);

    // The scheme in lower case ("ws", "wss", or whatever the URL says).
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    // The host as written in the URL (an IPv6 address with its brackets).
    [[nodiscard]] const std::string& host() const { return host_; }
    // The explicit port of the URL, 0 when it has none.
    [[nodiscard]] std::uint16_t explicit_port() const { return port_; }
    // The path and query ("/v1/realtime?model=m"; "/" for an empty path).
    [[nodiscard]] const std::string& target() const { return target_; }
    // The value of the Host header: the host and, when the URL gives one, ":" and the port.
    [[nodiscard]] const std::string& authority() const { return authority_; }
    // The header fields added by the caller, in order.
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

private:
    WsRequest() = default;
    std::string scheme_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string target_;
    std::string authority_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace qx::net
