/*
 * Turns a proxy setting written as text into host, port and credentials, and tells whether a host
 * is the local machine. parse_proxy_setting() does no trimming, so its input should first pass
 * through trimmed_proxy_setting(), which also maps a blank setting to none.
 */
#include "qx/net/proxy_setting.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "qx/base64.hpp"
#include "qx/unicode.hpp"
#include "text.hpp"

namespace qx::net {

std::optional<std::string> ProxyEndpoint::authorization() const {
    // A password without a user name yields no credentials at all.
    if (user.empty()) {
        return std::nullopt;
    }
    return "Basic " + base64::encode(user + ":" + password);
}

std::optional<std::string_view> trimmed_proxy_setting(const std::optional<std::string>& setting) {
    if (!setting) {
        return std::nullopt;
    }
    const std::string_view t = unicode::trim(*setting);
    if (t.empty()) {
        return std::nullopt;
    }
    return t;
}

std::expected<ProxyEndpoint, ProxySettingError> parse_proxy_setting(std::string_view trimmed) {
    std::string text(trimmed);
    if (text.find("://") == std::string::npos) {
        text = "http://" + text;
    }
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return std::unexpected(ProxySettingError{ProxySettingError::Kind::invalid_url, parsed.error().message()});
    }
    // The parsed view refers to the characters of text, which must stay unchanged while u is in
    // use.
    const boost::urls::url_view& u = *parsed;
    const std::string scheme = detail::ascii_lower(u.scheme());
    if (scheme != "http") {
        return std::unexpected(ProxySettingError{ProxySettingError::Kind::scheme, scheme});
    }
    std::string host(u.encoded_host());
    // An IPv6 literal is stored bare: "[::1]" becomes "::1".
    while (!host.empty() && host.front() == '[') {
        host.erase(0, 1);
    }
    while (!host.empty() && host.back() == ']') {
        host.pop_back();
    }
    if (!u.has_authority() || host.empty()) {
        return std::unexpected(ProxySettingError{ProxySettingError::Kind::no_host, {}});
    }
    ProxyEndpoint ep;
    ep.host = std::move(host);
    if (u.has_port() && !u.port().empty()) {
        const auto port = detail::parse_port(u.port());
        // URL syntax does not limit the port's size, so 70000 gets this far and is refused here.
        if (!port) {
            return std::unexpected(ProxySettingError{ProxySettingError::Kind::invalid_url, "invalid port number"});
        }
        ep.port = *port;
    }
    // User name and password are written percent-encoded in a URL; the proxy wants the
    // text they stand for.
    ep.user = unicode::to_well_formed(u.user());
    ep.password = unicode::to_well_formed(u.password());
    return ep;
}

bool is_loopback_host(std::string_view host) {
    while (!host.empty() && host.front() == '[') {
        host.remove_prefix(1);
    }
    while (!host.empty() && host.back() == ']') {
        host.remove_suffix(1);
    }
    if (detail::ascii_lower(host) == "localhost") {
        return true;
    }
    boost::system::error_code ec;
    // Only address literals are recognised and no name is looked up; any name but "localhost" ends
    // in the error branch.
    const auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) {
        return false;
    }
    if (addr.is_v4()) {
        return addr.to_v4().to_bytes()[0] == 127;
    }
    return addr.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace qx::net
