#pragma once

// Which URLs may carry a secret (a token, a key, a one-time code). The plain schemes
// (http://, ws://) travel in the clear, so they are used only to reach this machine (a
// loopback host: localhost, 127.x.x.x, ::1), where nothing crosses a network; every
// other address goes over TLS with the peer verified. HttpClient keeps this rule for
// every request and redirect; addresses that a server hands over (provider WebSocket
// credentials, update packages) are checked with it before they are used, the plain
// loopback form only in development builds, which talk to a local development server.
//
//     is_secure_url("wss://relay.example/v1", SecureScheme::wss, false)    // true
//     is_secure_url("ws://127.0.0.1:9/v1", SecureScheme::wss, false)      // false
//     is_secure_url("ws://127.0.0.1:9/v1", SecureScheme::wss, true)       // true
//     is_secure_url("ws://relay.example/v1", SecureScheme::wss, true)     // false

#include <cstdint>
#include <string_view>

namespace qx::net {

// The TLS scheme a URL must have: https (its plain form http) or wss (ws).
enum class SecureScheme : std::uint8_t { https, wss };

// Whether `url` is an absolute URL with a host whose scheme (ASCII case-blind) is
// `scheme`, or, when `plain_on_loopback`, its plain form with a loopback host.
[[nodiscard]] bool is_secure_url(std::string_view url, SecureScheme scheme, bool plain_on_loopback);

}  // namespace qx::net
