#pragma once

// The connector of the OpenAI and Gemini sessions, a face over the network library's
// one connector (qx/net/ws_connector.hpp): opens a WebSocket (over TLS for wss)
// directly or through an HTTP CONNECT proxy, within 10 seconds, and says what a
// failure means to the session.
//
//     auto req = net::WsRequest::from_url(url);                  // + headers
//     auto conn = co_await connect_websocket(std::move(*req), net.https_proxy, {.clock = &clock});
//     if (!conn) co_return ProviderError::from(conn.error());     // kind and message
//
// Steps, all under the one deadline: the endpoint (a host; port explicit, else 80 for
// ws and 443 for wss), the TLS configuration (for ws too), the proxy decision (none
// for a blank setting or a loopback endpoint), the tunnel (CONNECT, reply head read
// byte by byte so that the tunnelled stream starts at the next byte), then TLS with
// the endpoint host as server name and host-name check, and the upgrade.
//
// Failures: "connect timed out after 10s" (Network); "endpoint URL has no host",
// "endpoint URL must use ws:// or wss://" (Protocol); the kept TLS build failure
// (Network); "invalid proxy URL: {}", "proxy URL has no host", "proxy connect failed:
// {}", "proxy write failed: {}", "proxy read failed: {}", "proxy closed the
// connection", "proxy response head too large", "proxy sent an invalid response",
// "proxy requires authentication (HTTP 407)", "proxy refused CONNECT (HTTP {})"
// (Network); "proxy scheme {}:// is not supported (use an http:// CONNECT proxy)"
// (Unsupported); a failed handshake as WsFailure::from_ws classifies it. No text
// contains the endpoint URL, a header value or the proxy's user name or password.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/net/connect_options.hpp"
#include "qx/net/ws_connection.hpp"
#include "qx/net/ws_request.hpp"
#include "qx/providers/ws_failure.hpp"

namespace qx::providers {

// The connect deadline.
inline constexpr std::chrono::seconds kConnectTimeout{10};

[[nodiscard]] boost::asio::awaitable<std::expected<net::WsConnection, WsFailure>> connect_websocket(
    net::WsRequest request, std::optional<std::string> proxy, net::ConnectOptions options = {});

}  // namespace qx::providers
