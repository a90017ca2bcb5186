/*
 * Turns a WebSocket request and an optional proxy setting into a connection. connect_ws checks the
 * URL, the TLS configuration and the proxy setting in that order, before any network work, then
 * leaves the connecting to detail::open_websocket. Failures from both stages come back as a
 * WsConnectFailure whose step tells where it stopped.
 */
#include "qx/net/ws_connector.hpp"

#include <fmt/format.h>

#include "qx/rt/runtime_clock.hpp"
#include "transport.hpp"

namespace qx::net {

namespace {

using Step = WsConnectFailure::Step;

WsConnectFailure failure(Step step, std::string text) {
    WsConnectFailure f;
    f.step = step;
    f.text = std::move(text);
    return f;
}

// Without a default case, a compiler that warns about unhandled enumerators points here when a
// transport step is added.
Step step_of(detail::TransportError::Step s) {
    using T = detail::TransportError::Step;
    switch (s) {
        case T::timeout: return Step::timeout;
        case T::connect: return Step::connect;
        case T::proxy_connect: return Step::proxy_connect;
        case T::proxy_nodelay: return Step::proxy_nodelay;
        case T::proxy_write: return Step::proxy_write;
        case T::proxy_read: return Step::proxy_read;
        case T::proxy_closed: return Step::proxy_closed;
        case T::proxy_head_too_large: return Step::proxy_head_too_large;
        case T::proxy_status: return Step::proxy_status;
        case T::handshake: return Step::handshake;
    }
    return Step::connect;
}

// limit serves only the timeout text and is cut to whole seconds: 10000 ms gives "10s", 1500 ms
// gives "1s".
WsConnectFailure from_transport(detail::TransportError e, std::chrono::milliseconds limit) {
    WsConnectFailure f;
    f.step = step_of(e.step);
    f.status = e.status;
    // The proxy's reply head for proxy_status, and empty for the other steps.
    f.body = std::move(e.head);
    f.ws = std::move(e.ws);
    if (f.step == Step::timeout) {
        f.text = fmt::format("connect timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    } else {
        // The two moves above are harmless here, since proxy_io_text reads only step and text. For
        // connect, handshake and proxy_status the text comes out empty: the cause is in ws, or in
        // status and body.
        f.text = detail::proxy_io_text(e).value_or(std::move(e.text));
    }
    return f;
}

}  // namespace

boost::asio::awaitable<std::expected<WsConnection, WsConnectFailure>> connect_ws(WsRequest request,
                                                                               std::optional<std::string> proxy,
                                                                               WsConnectorOptions options) {
    rt::RuntimeClock& clock = options.connect.clock != nullptr ? *options.connect.clock : rt::steady_runtime_clock();
    // One deadline for every step that follows.
    const rt::Instant deadline = clock.now() + options.limit;

    // Endpoint: a host, and a port (explicit, or the scheme's).
    if (request.host().empty()) co_return std::unexpected(failure(Step::endpoint, "endpoint URL has no host"));
    detail::Endpoint ep;
    ep.tls = request.scheme() == "wss";
    ep.scheme_ok = request.scheme() == "ws" || request.scheme() == "wss";
    ep.host = request.host();
    // Port 0 stands for no port in the URL. Then wss gives 443 and ws gives 80, while another
    // scheme has no default and ends here. With an explicit port such a URL goes on and is refused
    // later by the handshake.
    if (request.explicit_port() != 0) {
        ep.port = request.explicit_port();
    } else if (ep.scheme_ok) {
        ep.port = ep.tls ? 443 : 80;
    } else {
        co_return std::unexpected(failure(Step::endpoint, "endpoint URL must use ws:// or wss://"));
    }
    ep.authority = request.authority();
    ep.target = request.target();
    ep.headers = request.headers();

    // The TLS configuration, for ws as well: a failed build fails every connect.
    const TlsClientConfig::Result& tls = options.connect.tls ? *options.connect.tls : tls_client_config();
    if (!tls) co_return std::unexpected(failure(Step::tls_config, tls.error()));

    // Direct, or through the proxy.
    std::optional<ProxyEndpoint> route;
    // For a loopback host the setting is skipped before it is parsed, unless proxy_for_loopback is
    // set, so an unusable setting does not stop a local connect.
    if (const auto setting = trimmed_proxy_setting(proxy);
        setting && (options.proxy_for_loopback || !is_loopback_host(ep.host))) {
        auto parsed = parse_proxy_setting(*setting);
        if (!parsed) {
            // The text is made first, because the next line moves the error it is made from.
            WsConnectFailure f = failure(Step::proxy_setting, detail::proxy_setting_text(parsed.error()));
            f.proxy_setting = std::move(parsed.error());
            co_return std::unexpected(std::move(f));
        }
        route = std::move(*parsed);
    }

    auto r = co_await detail::open_websocket(std::move(ep), std::move(route), options.dialect, deadline, clock, *tls);
    if (!r) co_return std::unexpected(from_transport(std::move(r.error()), options.limit));
    co_return std::move(*r);
}

}  // namespace qx::net
