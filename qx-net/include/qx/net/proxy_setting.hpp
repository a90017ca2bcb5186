#pragma once

// The HTTPS proxy setting of the provider connections: an HTTP CONNECT proxy given as
// a URL ("http://user:pass@proxy.lan:3128") or as a host and port alone
// ("proxy.lan:3128", read as http://).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qx::net {

// A usable proxy setting. The user name and password are percent-decoded.
struct ProxyEndpoint {
    std::string host;            // without IPv6 brackets
    std::uint16_t port = 80;
    std::string user;            // empty: no Proxy-Authorization
    std::string password;        // may be empty

    // The "Proxy-Authorization" value ("Basic base64(user:password)"); nullopt when the
    // user name is empty.
    [[nodiscard]] std::optional<std::string> authorization() const;
};

// Why a setting is unusable.
struct ProxySettingError {
    enum class Kind : std::uint8_t {
        invalid_url,  // not a URL; detail: the parser's reason
        scheme,       // not http; detail: the scheme (lower case)
        no_host,      // the URL has no host
    };
    Kind kind;
    std::string detail;
};

// The setting trimmed of surrounding white space; nullopt when there is none or it is
// blank.
[[nodiscard]] std::optional<std::string_view> trimmed_proxy_setting(const std::optional<std::string>& setting);

// Reads a trimmed, non-blank setting: "http://" is put in front when it has no "://";
// the scheme must be http; the port defaults to 80.
[[nodiscard]] std::expected<ProxyEndpoint, ProxySettingError> parse_proxy_setting(std::string_view trimmed);

// Whether a host is this machine's loopback: with every leading "[" and trailing "]"
// removed it is "localhost" (ASCII case-blind), an IPv4 address 127.x.x.x, or ::1.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace qx::net
