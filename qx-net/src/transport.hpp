#pragma once

// The one connect path under both connectors: resolve and TCP (directly or to the
// proxy), the CONNECT tunnel, TLS with server name and host-name check, the WebSocket
// upgrade, all under one deadline. It reports where and how it failed; each connector
// turns that into its own error texts.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/net/proxy_setting.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/net/ws_connection.hpp"
#include "qx/net/ws_error.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::net::detail {

// Where the WebSocket goes.
struct Endpoint {
    bool tls = false;           // wss
    bool scheme_ok = true;      // ws or wss; otherwise the handshake refuses the URL
    std::string host;           // as written in the URL (an IPv6 address in brackets)
    std::uint16_t port = 0;
    std::string authority;      // the Host header
    std::string target;         // path and query
    std::vector<std::pair<std::string, std::string>> headers;
};

// How a proxy reply's status is read, and whether a failure to switch the Nagle delay
// off on the proxy socket ends the attempt.
enum class ProxyDialect : std::uint8_t {
    connector,  // proxy_response_status; Nagle failure ignored
    qwen,       // proxy_status_word; Nagle failure is an error
};

struct TransportError {
    enum class Step : std::uint8_t {
        timeout,               // the deadline passed
        connect,               // direct resolve or TCP connect failed; ws (io)
        proxy_connect,         // resolving or reaching the proxy failed; text
        proxy_nodelay,         // (qwen) switching the Nagle delay off failed; text
        proxy_write,           // text
        proxy_read,            // text
        proxy_closed,          // the proxy closed before the end of its head
        proxy_head_too_large,  // 8192 bytes without the end of the head
        proxy_status,          // the tunnel was refused; head, status
        handshake,             // TLS or the upgrade failed; ws
    };
    Step step = Step::timeout;
    std::string text;                     // the system's text
    std::string head;                     // proxy_status: the reply head
    std::optional<std::uint16_t> status;  // proxy_status: as the dialect reads it
    WsError ws;                           // connect, handshake
};

// The longest proxy reply head accepted, in bytes.
inline constexpr std::size_t kMaxProxyHead = 8192;

[[nodiscard]] boost::asio::awaitable<std::expected<WsConnection, TransportError>> open_websocket(
    Endpoint endpoint, std::optional<ProxyEndpoint> proxy, ProxyDialect dialect, rt::Instant deadline,
    rt::RuntimeClock& clock, std::shared_ptr<const TlsClientConfig> tls);

// The host without enclosing brackets (what is resolved, named and checked).
[[nodiscard]] std::string bare_host(std::string_view host);

// The text both connectors give a proxy that cannot be reached, a failed write or read,
// or a bad end of its reply; none for the other steps, which each connector words itself.
[[nodiscard]] std::optional<std::string> proxy_io_text(const TransportError& e);

// The connector's text for a failed proxy step (proxy_connect .. proxy_status), shared
// by the WebSocket connector and the HTTP client: the I/O texts above, "proxy sent an
// invalid response", "proxy requires authentication (HTTP 407)" or "proxy refused
// CONNECT (HTTP {})"; e.text for any other step.
[[nodiscard]] std::string connector_proxy_text(const TransportError& e);

// The connector's text for an unusable proxy setting: "invalid proxy URL: {}",
// "proxy scheme {}:// is not supported (use an http:// CONNECT proxy)" or "proxy URL has
// no host". Never contains the setting itself (it may hold a password).
[[nodiscard]] std::string proxy_setting_text(const ProxySettingError& e);

}  // namespace qx::net::detail
