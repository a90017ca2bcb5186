/*
 * Opens a WebSocket for a prepared request, directly or through an HTTP proxy, and words a failure
 * for the caller. It turns the request into an endpoint, obtains the TLS configuration, decides
 * the route and hands the lot to detail::open_websocket, which does the network work. One
 * deadline, fixed before the first check, bounds the whole attempt. Failures found here return at
 * once; those of the transport pass through one mapping that picks the kind and the text.
 */
#include "qx/net/connect_websocket.hpp"

#include <fmt/format.h>

#include "qx/net/proxy_setting.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "transport.hpp"

namespace qx::net {

namespace {

WsFailure network(std::string message) { return WsFailure{WsFailure::Kind::Network, std::move(message)}; }

WsFailure from_transport(detail::TransportError e) {
    using Step = detail::TransportError::Step;
    switch (e.step) {
        case Step::timeout:
            // The count is printed with a plain "s", so the text holds only while kConnectTimeout
            // is counted in seconds.
            return network(fmt::format("connect timed out after {}s", kConnectTimeout.count()));
        case Step::connect:
        case Step::handshake:
            return WsFailure::from_ws(e.ws);
        case Step::proxy_nodelay:
        case Step::proxy_connect:
        case Step::proxy_write:
        case Step::proxy_read:
        case Step::proxy_closed:
        case Step::proxy_head_too_large:
        case Step::proxy_status:
            return network(detail::connector_proxy_text(e));
    }
    // Reached only by a step the switch does not list; its own text is passed on as a network
    // failure.
    return network(e.text);
}

}  // namespace

boost::asio::awaitable<std::expected<WsConnection, WsFailure>> connect_websocket(WsRequest request,
                                                                               std::optional<std::string> proxy,
                                                                               ConnectOptions options) {
    rt::RuntimeClock& clock = options.clock != nullptr ? *options.clock : rt::steady_runtime_clock();
    // One deadline for every step that follows.
    const rt::Instant deadline = clock.now() + kConnectTimeout;

    // Endpoint: a host, and a port (explicit, or the scheme's).
    if (request.host().empty()) {
        co_return std::unexpected(WsFailure{WsFailure::Kind::Protocol, "endpoint URL has no host"});
    }
    detail::Endpoint ep;
    ep.tls = request.scheme() == "wss";
    ep.scheme_ok = request.scheme() == "ws" || request.scheme() == "wss";
    ep.host = request.host();
    if (request.explicit_port() != 0) {
        ep.port = request.explicit_port();
    } else if (ep.scheme_ok) {
        ep.port = ep.tls ? 443 : 80;
    } else {
        co_return std::unexpected(WsFailure{WsFailure::Kind::Protocol, "endpoint URL must use ws:// or wss://"});
    }
    ep.authority = request.authority();
    ep.target = request.target();
    ep.headers = request.headers();

    // The TLS configuration, for ws as well: a failed build fails every connect.
    const TlsClientConfig::Result& tls = options.tls ? *options.tls : tls_client_config();
    if (!tls) co_return std::unexpected(network(tls.error()));

    // Direct, or through the proxy (never for this machine's own addresses).
    std::optional<ProxyEndpoint> route;
    // The setting is parsed only when it would be used, so an unusable one does not fail a connect
    // to a loopback host.
    if (const auto setting = trimmed_proxy_setting(proxy); setting && !is_loopback_host(ep.host)) {
        auto parsed = parse_proxy_setting(*setting);
        if (!parsed) {
            const auto kind = parsed.error().kind == ProxySettingError::Kind::scheme ? WsFailure::Kind::Unsupported
                                                                                     : WsFailure::Kind::Network;
            co_return std::unexpected(WsFailure{kind, detail::proxy_setting_text(parsed.error())});
        }
        route = std::move(*parsed);
    }

    auto r = co_await detail::open_websocket(std::move(ep), std::move(route), detail::ProxyDialect::connector,
                                             deadline, clock, *tls);
    if (!r) co_return std::unexpected(from_transport(std::move(r.error())));
    co_return std::move(*r);
}

}  // namespace qx::net
