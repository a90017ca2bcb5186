#pragma once

// The product's name and version as the product's server sees them, the server's
// address, and the one HTTP client every request to it shares.
//
//     auto client = build_server_client(qx::net::https_proxy_from_env());
//     // User-Agent "Orvandelle/0.1.9 (Linux)", 15 s for a whole request, 1 MiB replies
//
// The address is built in. Development builds also read the setting QX_SITE_URL
// (scheme and host, e.g. "http://127.0.0.1:8787"), so that the application can talk to
// a local server: an https:// address, or plain http:// to this machine only (the token
// and the sign-in's secrets go there). Release builds ignore it and keep the built-in
// address.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qx/net/http_client.hpp"

namespace qx::account {

inline constexpr std::string_view kProductName = "Orvandelle";
// The application's version (the build's package version).
inline constexpr std::string_view kProductVersion = QX_PRODUCT_VERSION;  // the project version, set once in CMake
// The product's web site and server: scheme and host, no trailing slash.
inline constexpr std::string_view kBuiltInSite = "https://orvandelle.app";
// The time a whole request to the server may take, from sending to the reply's end.
inline constexpr std::chrono::seconds kServerRequestTimeout{15};
// The largest reply body kept from the server, in bytes: far above any profile, token,
// meter or upload reply. A longer one fails the request like a broken transfer, before
// it is parsed. Replies that carry a summary document set their own (max_reply_bytes).
inline constexpr std::uint64_t kMaxServerReplyBytes = 1u << 20;

// Whether this is a development build (any build type but Release).
[[nodiscard]] bool development_build();

// "Orvandelle/0.1.9 (Linux)".
[[nodiscard]] std::string user_agent();

// Reads one environment variable; none when it is not set.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The site's base URL: QX_SITE_URL without trailing slashes when `allow_setting` and the
// setting is not blank, else kBuiltInSite. A setting that is neither https:// nor plain
// http:// to a loopback host is the warning "ignoring QX_SITE_URL: ..." and gives
// kBuiltInSite. `env` defaults to the process environment.
[[nodiscard]] std::string site_url(const EnvReader& env = {}, bool allow_setting = development_build());

// The HTTP client for the product's server: the user agent, the request timeout and the
// reply limit above, the HTTPS proxy setting given. Fails when TLS cannot be set up or the proxy
// setting is unusable; the application then runs without one. `clock` (tests) times the
// requests; null: the steady runtime clock. `tls` (tests) replaces the process's TLS
// configuration.
[[nodiscard]] std::expected<net::HttpClient, net::HttpError> build_server_client(
    std::optional<std::string> proxy, rt::RuntimeClock* clock = nullptr,
    std::optional<net::TlsClientConfig::Result> tls = std::nullopt);

}  // namespace qx::account
