#pragma once

// The connector of the Qwen and Volcengine sessions: an endpoint URL and a few header
// fields become an open, upgraded WebSocket (with the server's upgrade response),
// directly or through an HTTP CONNECT proxy, within a time limit; a failure is one of
// three kinds that the callers map onto their own errors.
//
//     auto r = co_await qx::net::connect_qwen_websocket(10s, url, {{"authorization", "Bearer " + token}},
//                                                       net.https_proxy, {.clock = &clock});
//     if (!r) switch (r.error().kind) { ... }
//
// Texts: Setting "bad websocket url: {}", "bad value for header {}", "bad https_proxy
// setting", "unsupported proxy scheme {} (only http:// CONNECT proxies)", "https_proxy
// has no host"; Network "connect timed out after {}" (the limit in whole seconds and
// "s"), "proxy connect failed: {}", "proxy write failed: {}", "proxy read failed: {}",
// "proxy closed the connection", "proxy response head too large", "proxy
// authentication required (407)", "proxy refused CONNECT: {first line}", the TLS build
// failure, the client's error text; Rejected: the status and the body (UTF-8 with
// invalid sequences replaced, cut to 512 characters). Unlike connect_websocket, a
// loopback endpoint also goes through a configured proxy.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/net/connect_options.hpp"
#include "qx/net/ws_connection.hpp"

namespace qx::net {

struct ConnectFailure {
    enum class Kind : std::uint8_t {
        Rejected,  // the server answered the upgrade with another HTTP response
        Network,   // anything that failed on the way, the time limit included
        Setting,   // the inputs are unusable (URL, header value, proxy setting)
    };
    Kind kind = Kind::Network;
    std::string message;       // Network, Setting
    std::uint16_t status = 0;  // Rejected
    std::string body;          // Rejected

    friend bool operator==(const ConnectFailure&, const ConnectFailure&) = default;
};

[[nodiscard]] boost::asio::awaitable<std::expected<WsConnection, ConnectFailure>> connect_qwen_websocket(
    std::chrono::milliseconds limit, std::string url, std::vector<std::pair<std::string, std::string>> headers,
    std::optional<std::string> proxy, ConnectOptions options = {});

}  // namespace qx::net
