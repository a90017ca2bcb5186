/*
 * Splits an endpoint URL into the scheme, host, port, Host header value and request target that a
 * connection needs, or returns the reason it cannot be used. Host, path and query keep their
 * percent-encoding, so the target goes out as the URL spelt it.
 */
#include "endpoint_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "text.hpp"

namespace qx::net::detail {

std::expected<EndpointUrl, std::string> parse_endpoint_url(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string("URL has no host"));
    // The parser reads "127.0.0.1.example" as the address 127.0.0.1 followed by a path
    // ".example": a host that would not be the one connected to.
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
        return std::unexpected(std::string("URL host is not a name or an address"));
    }
    EndpointUrl r;
    r.scheme = ascii_lower(u.scheme());
    r.host = std::string(u.encoded_host());
    r.authority = r.host;
    // A colon with nothing after it counts as no port: port stays 0 and the authority is the bare
    // host.
    if (u.has_port() && !u.port().empty()) {
        const auto port = parse_port(u.port());
        if (!port) return std::unexpected(std::string("invalid port number"));
        r.port = *port;
        r.authority += ":" + std::string(u.port());
    }
    r.target = std::string(u.encoded_path());
    if (r.target.empty()) r.target = "/";
    if (u.has_query()) r.target += "?" + std::string(u.encoded_query());
    return r;
}

}  // namespace qx::net::detail
