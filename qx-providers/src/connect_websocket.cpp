/*
 * Connects a WebSocket through the shared connector, within kConnectTimeout, and restates a
 * failure as a WsFailure. The step at which the connector stopped decides both the kind and the
 * words.
 */
#include "qx/providers/connect_websocket.hpp"

#include <fmt/format.h>

#include "qx/net/ws_connector.hpp"

namespace qx::providers {

namespace {

WsFailure network(std::string message) { return WsFailure{WsFailure::Kind::Network, std::move(message)}; }

// The providers' words for a failed connect.
WsFailure worded(net::WsConnectFailure f) {
    using Step = net::WsConnectFailure::Step;
    switch (f.step) {
        case Step::endpoint:
            return WsFailure{WsFailure::Kind::Protocol, std::move(f.text)};
        case Step::proxy_setting: {
            // Only a proxy setting with a bad scheme is Unsupported; one that is wrong in another
            // way, or carries no detail, counts as Network.
            const bool scheme = f.proxy_setting && f.proxy_setting->kind == net::ProxySettingError::Kind::scheme;
            return WsFailure{scheme ? WsFailure::Kind::Unsupported : WsFailure::Kind::Network, std::move(f.text)};
        }
        case Step::connect:
        case Step::handshake:
            // These two steps carry a WebSocket error in f.ws, so the kind comes from that error
            // and f.text is not used.
            return WsFailure::from_ws(f.ws);
        case Step::proxy_nodelay:
            return network("proxy connect failed: " + f.text);
        case Step::proxy_status:
            // Must precede the two lines below, which dereference the status.
            if (!f.status) return network("proxy sent an invalid response");
            if (*f.status == 407) return network("proxy requires authentication (HTTP 407)");
            return network(fmt::format("proxy refused CONNECT (HTTP {})", *f.status));
        default:  // the TLS build, the limit, the proxy's I/O: the connector's shared words
            break;
    }
    // Steps that left the switch by break keep the connector's text unchanged.
    return network(std::move(f.text));
}

}  // namespace

boost::asio::awaitable<std::expected<net::WsConnection, WsFailure>> connect_websocket(
    net::WsRequest request, std::optional<std::string> proxy, net::ConnectOptions options) {
    net::WsConnectorOptions connector{.limit = kConnectTimeout, .connect = std::move(options)};
    auto r = co_await net::connect_ws(std::move(request), std::move(proxy), std::move(connector));
    if (!r) co_return std::unexpected(worded(std::move(r.error())));
    co_return std::move(*r);
}

}  // namespace qx::providers
