/*
 * Builds a WebSocket request from an endpoint URL and keeps its headers, one entry per name
 * whatever the case.
 */
#include "qx/net/ws_request.hpp"

#include "endpoint_url.hpp"
#include "text.hpp"

namespace qx::net {

bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // below 32.
        if ((c < 32 && c != '\t') || c == 127) {
            return false;
        }
    }
    return true;
}

std::expected<WsRequest, WsError> WsRequest::from_url(std::string_view url) {
    auto parsed = detail::parse_endpoint_url(url);
    if (!parsed) return std::unexpected(WsError{WsError::Kind::invalid_url, std::move(parsed.error())});
    WsRequest r;
    r.scheme_ = std::move(parsed->scheme);
    r.host_ = std::move(parsed->host);
    r.port_ = parsed->port;
    r.authority_ = std::move(parsed->authority);
    r.target_ = std::move(parsed->target);
    return r;
}

// A refused value leaves an earlier header of that name in place; an accepted one replaces it and
// goes to the end of the list.
bool WsRequest::set_header(std::string_view name, std::string_view value) {
    if (!is_valid_header_value(value)) {
        return false;
    }
    const std::string key = detail::ascii_lower(name);
    std::erase_if(headers_, [&](const auto& h) { return detail::ascii_lower(h.first) == key; });
    headers_.emplace_back(std::string(name), std::string(value));
    return true;
}

}  // namespace qx::net
