#include "qx/net/connect_qwen_websocket.hpp"

#include <fmt/format.h>

#include "qx/net/proxy_reply.hpp"
#include "qx/net/ws_connector.hpp"
#include "qx/net/ws_request.hpp"
#include "qx/unicode.hpp"
#include "text.hpp"

namespace qx::net {

namespace {

// The longest body text a refusal keeps, in characters.
constexpr std::size_t kRejectedBodyChars = 512;

ConnectFailure network(std::string message) { return ConnectFailure{ConnectFailure::Kind::Network, std::move(message)}; }
ConnectFailure setting(std::string message) { return ConnectFailure{ConnectFailure::Kind::Setting, std::move(message)}; }

ConnectFailure worded_setting(const ProxySettingError& e) {
    switch (e.kind) {
        case ProxySettingError::Kind::invalid_url:
            return setting("bad https_proxy setting");
        case ProxySettingError::Kind::scheme:
            return setting(fmt::format("unsupported proxy scheme {} (only http:// CONNECT proxies)", e.detail));
        case ProxySettingError::Kind::no_host:
            return setting("https_proxy has no host");
    }
    return setting("bad https_proxy setting");
}

// The session start's words for a failed connect.
ConnectFailure worded(WsConnectFailure f) {
    using Step = WsConnectFailure::Step;
    switch (f.step) {
        case Step::endpoint:
            return setting("bad websocket url: " + f.text);
        case Step::proxy_setting:
            if (f.proxy_setting) return worded_setting(*f.proxy_setting);
            return setting("bad https_proxy setting");
        case Step::connect:
            return network(f.ws.text());
        case Step::proxy_status:
            if (f.status && *f.status == 407) return network("proxy authentication required (407)");
            return network("proxy refused CONNECT: " + unicode::to_well_formed(proxy_first_line(f.body)));
        case Step::handshake:
            if (f.ws.kind == WsError::Kind::http) {
                const std::string decoded = unicode::to_well_formed(f.ws.body);
                bool cut = false;
                ConnectFailure rejected{ConnectFailure::Kind::Rejected, {}, f.ws.status, {}};
                rejected.body = std::string(unicode::first_chars(decoded, kRejectedBodyChars, cut));
                return rejected;
            }
            if (f.ws.kind == WsError::Kind::invalid_url) return setting("bad websocket url: " + f.ws.message);
            return network(f.ws.text());
        default:  // the TLS build, the limit, the proxy's I/O: the connector's shared words
            break;
    }
    return network(std::move(f.text));
}

}  // namespace

boost::asio::awaitable<std::expected<WsConnection, ConnectFailure>> connect_qwen_websocket(
    std::chrono::milliseconds limit, std::string url, std::vector<std::pair<std::string, std::string>> headers,
    std::optional<std::string> proxy, ConnectOptions options) {
    // The request: a ws or wss URL with a host.
    auto request = WsRequest::from_url(url);
    if (!request) co_return std::unexpected(setting("bad websocket url: " + request.error().message));
    if (request->scheme() != "ws" && request->scheme() != "wss") {
        co_return std::unexpected(setting("bad websocket url: URL scheme not supported"));
    }
    // The caller's header fields; a later one replaces an earlier one of the same name.
    for (const auto& [name, value] : headers) {
        if (!request->set_header(name, value)) {
            co_return std::unexpected(setting("bad value for header " + name));
        }
    }
    // Then the connect itself; a loopback endpoint goes through a configured proxy too.
    WsConnectorOptions connector{
        .limit = limit, .proxy_for_loopback = true, .dialect = ProxyDialect::qwen, .connect = std::move(options)};
    auto r = co_await connect_ws(std::move(*request), std::move(proxy), std::move(connector));
    if (!r) co_return std::unexpected(worded(std::move(r.error())));
    co_return std::move(*r);
}

}  // namespace qx::net
