#include "qx/net/connect_qwen_websocket.hpp"

#include <fmt/format.h>

#include "qx/net/proxy_reply.hpp"
#include "qx/net/proxy_setting.hpp"
#include "qx/net/ws_request.hpp"
#include "qx/unicode.hpp"
#include "text.hpp"
#include "transport.hpp"

namespace qx::net {

namespace {

// The longest body text a refusal keeps, in characters.
constexpr std::size_t kRejectedBodyChars = 512;

ConnectFailure network(std::string message) { return ConnectFailure{ConnectFailure::Kind::Network, std::move(message)}; }
ConnectFailure setting(std::string message) { return ConnectFailure{ConnectFailure::Kind::Setting, std::move(message)}; }

ConnectFailure from_transport(detail::TransportError e, std::chrono::milliseconds limit) {
    using Step = detail::TransportError::Step;
    switch (e.step) {
        case Step::timeout:
            return network(fmt::format("connect timed out after {}s",
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        case Step::connect:
            return network(e.ws.text());
        case Step::proxy_nodelay:
            return network(e.text);
        case Step::proxy_connect:
        case Step::proxy_write:
        case Step::proxy_read:
        case Step::proxy_closed:
        case Step::proxy_head_too_large:
            return network(*detail::proxy_io_text(e));
        case Step::proxy_status:
            if (e.status && *e.status == 407) return network("proxy authentication required (407)");
            return network("proxy refused CONNECT: " + unicode::to_well_formed(proxy_first_line(e.head)));
        case Step::handshake:
            if (e.ws.kind == WsError::Kind::http) {
                const std::string decoded = unicode::to_well_formed(e.ws.body);
                bool cut = false;
                ConnectFailure f{ConnectFailure::Kind::Rejected, {}, e.ws.status, {}};
                f.body = std::string(detail::first_chars(decoded, kRejectedBodyChars, cut));
                return f;
            }
            if (e.ws.kind == WsError::Kind::invalid_url) return setting("bad websocket url: " + e.ws.message);
            return network(e.ws.text());
    }
    return network(e.text);
}

}  // namespace

boost::asio::awaitable<std::expected<WsConnection, ConnectFailure>> connect_qwen_websocket(
    std::chrono::milliseconds limit, std::string url, std::vector<std::pair<std::string, std::string>> headers,
    std::optional<std::string> proxy, ConnectOptions options) {
    rt::RuntimeClock& clock = options.clock != nullptr ? *options.clock : rt::steady_runtime_clock();
    const rt::Instant deadline = clock.now() + limit;

    // 1. The request: a ws or wss URL with a host.
    auto request = WsRequest::from_url(url);
    if (!request) co_return std::unexpected(setting("bad websocket url: " + request.error().message));
    if (request->scheme() != "ws" && request->scheme() != "wss") {
        co_return std::unexpected(setting("bad websocket url: URL scheme not supported"));
    }
    // 2. The caller's header fields; a later one replaces an earlier one of the same name.
    for (const auto& [name, value] : headers) {
        if (!request->set_header(name, value)) {
            co_return std::unexpected(setting("bad value for header " + name));
        }
    }
    // 3. The TLS configuration.
    const TlsClientConfig::Result& tls = options.tls ? *options.tls : tls_client_config();
    if (!tls) co_return std::unexpected(network(tls.error()));
    // 4. Direct or through the proxy.
    std::optional<ProxyEndpoint> route;
    if (const auto text = trimmed_proxy_setting(proxy)) {
        auto parsed = parse_proxy_setting(*text);
        if (!parsed) {
            switch (parsed.error().kind) {
                case ProxySettingError::Kind::invalid_url:
                    co_return std::unexpected(setting("bad https_proxy setting"));
                case ProxySettingError::Kind::scheme:
                    co_return std::unexpected(setting(fmt::format(
                        "unsupported proxy scheme {} (only http:// CONNECT proxies)", parsed.error().detail)));
                case ProxySettingError::Kind::no_host:
                    co_return std::unexpected(setting("https_proxy has no host"));
            }
        }
        route = std::move(*parsed);
    }

    detail::Endpoint ep;
    ep.tls = request->scheme() == "wss";
    ep.host = request->host();
    ep.port = request->explicit_port() != 0 ? request->explicit_port() : (ep.tls ? 443 : 80);
    ep.authority = request->authority();
    ep.target = request->target();
    ep.headers = request->headers();
    // 5, 6. TCP (or the tunnel), TLS, the upgrade.
    auto r = co_await detail::open_websocket(std::move(ep), std::move(route), detail::ProxyDialect::qwen, deadline,
                                             clock, *tls);
    if (!r) co_return std::unexpected(from_transport(std::move(r.error()), limit));
    co_return std::move(*r);
}

}  // namespace qx::net
