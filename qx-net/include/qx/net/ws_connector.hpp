#pragma once

// The one WebSocket connector under the providers' connect functions: a request becomes
// an open, upgraded WebSocket, directly or through an HTTP CONNECT proxy, within a time
// limit. A failure says where it happened and what the peer or the system said, in
// neutral terms; each caller words it for its own users (connect_websocket,
// connect_qwen_websocket).
//
//     auto r = co_await qx::net::connect_ws(std::move(request), net.https_proxy,
//                                           {.limit = 10s, .connect = {.clock = &clock}});
//     if (!r && r.error().step == WsConnectFailure::Step::handshake) ... r.error().ws ...
//
// Steps, all under the one deadline: the endpoint (a host; port explicit, else 80 for
// ws and 443 for wss), the TLS configuration (for ws too), the proxy decision (none for
// a blank setting; a loopback endpoint only when the options say so), the tunnel, TLS
// with the endpoint host as server name and host-name check, and the upgrade.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/net/connect_options.hpp"
#include "qx/net/proxy_setting.hpp"
#include "qx/net/ws_connection.hpp"
#include "qx/net/ws_error.hpp"
#include "qx/net/ws_request.hpp"

namespace qx::net {

// How a proxy's reply is read, and whether failing to switch the Nagle delay off on the
// proxy socket ends the attempt.
enum class ProxyDialect : std::uint8_t {
    connector,  // the status of a well-formed status line; a Nagle failure is ignored
    qwen,       // the second word of the first line; a Nagle failure is an error
};

struct WsConnectFailure {
    enum class Step : std::uint8_t {
        endpoint,              // the URL has no host, or no port and no ws/wss scheme; text
        tls_config,            // the TLS configuration could not be built; text
        proxy_setting,         // the proxy setting is unusable; proxy_setting
        timeout,               // the limit passed; text "connect timed out after {N}s"
        connect,               // direct resolve or TCP connect failed; ws
        proxy_connect,         // reaching the proxy failed; text
        proxy_nodelay,         // (qwen dialect) switching the Nagle delay off failed; text (the system's)
        proxy_write,           // text
        proxy_read,            // text
        proxy_closed,          // text
        proxy_head_too_large,  // text
        proxy_status,          // the tunnel was refused; status (when readable), body (the reply head)
        handshake,             // TLS or the upgrade failed; ws (with the server's status and body)
    };
    Step step = Step::timeout;
    std::optional<std::uint16_t> status;  // proxy_status: the proxy's status as the dialect reads it
    std::string body;                     // proxy_status: the proxy's reply head
    // The words the callers share: "proxy connect failed: {}", "proxy write failed: {}",
    // "proxy read failed: {}", "proxy closed the connection", "proxy response head too
    // large", the timeout, the endpoint and the TLS texts; the system's text for
    // proxy_nodelay. Never the endpoint URL, a header value or the proxy's credentials.
    std::string text;
    WsError ws;                                      // connect, handshake: the client's error
    std::optional<ProxySettingError> proxy_setting;  // proxy_setting
};

struct WsConnectorOptions {
    std::chrono::milliseconds limit{10'000};
    // Whether a loopback endpoint goes through a configured proxy too.
    bool proxy_for_loopback = false;
    ProxyDialect dialect = ProxyDialect::connector;
    ConnectOptions connect;
};

[[nodiscard]] boost::asio::awaitable<std::expected<WsConnection, WsConnectFailure>> connect_ws(
    WsRequest request, std::optional<std::string> proxy, WsConnectorOptions options);

}  // namespace qx::net
