#pragma once

// The product's name and version as the product's server sees them, the server's
// address, and the one HTTP client every request to it shares.
//
//     auto client = build_server_client(qx::net::https_proxy_from_env());
//     // User-Agent "Orvandelle/0.1.9 (Linux)", 15 s for a whole request
//
// The address is built in. Development builds also read the setting QX_SITE_URL
// (scheme and host, e.g. "http://127.0.0.1:8787"), so that the application can talk to
// a local server; release builds ignore it and keep the built-in address.

#include <chrono>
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

// Whether this is a development build (any build type but Release).
[[nodiscard]] bool development_build();

// "Orvandelle/0.1.9 (Linux)".
[[nodiscard]] std::string user_agent();

// Reads one environment variable; none when it is not set.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The site's base URL: QX_SITE_URL without trailing slashes when `allow_setting` and the
// setting is not blank, else kBuiltInSite. `env` defaults to the process environment.
[[nodiscard]] std::string site_url(const EnvReader& env = {}, bool allow_setting = development_build());

// The HTTP client for the product's server: the user agent above, the request timeout
// above, the HTTPS proxy setting given. Fails when TLS cannot be set up or the proxy
// setting is unusable; the application then runs without one. `clock` (tests) times the
// requests; null: the steady runtime clock.
[[nodiscard]] std::expected<net::HttpClient, net::HttpError> build_server_client(std::optional<std::string> proxy,
                                                                               rt::RuntimeClock* clock = nullptr);

}  // namespace qx::account
