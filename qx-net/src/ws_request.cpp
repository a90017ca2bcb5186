#include "qx/net/ws_request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "text.hpp"

namespace qx::net {

bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c == 127) {
            return false;
        }
    }
    return true;
}

std::expected<WsRequest, WsError> WsRequest::from_url(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return std::unexpected(WsError{WsError::Kind::invalid_url, parsed.error().message()});
    }
    const boost::urls::url_view& u = *parsed;
    if (!u.has_authority() || u.encoded_host().empty()) {
        return std::unexpected(WsError{WsError::Kind::invalid_url, "URL has no host"});
    }
    WsRequest r;
    r.scheme_ = detail::ascii_lower(u.scheme());
    r.host_ = std::string(u.encoded_host());
    r.authority_ = r.host_;
    if (u.has_port() && !u.port().empty()) {
        const auto port = detail::parse_port(u.port());
        if (!port) {
            return std::unexpected(WsError{WsError::Kind::invalid_url, "invalid port number"});
        }
        r.port_ = *port;
        r.authority_ += ":" + std::string(u.port());
    }
    r.target_ = std::string(u.encoded_path());
    if (r.target_.empty()) {
        r.target_ = "/";
    }
    if (u.has_query()) {
        r.target_ += "?" + std::string(u.encoded_query());
    }
    return r;
}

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
