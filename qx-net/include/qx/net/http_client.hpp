#pragma once

// The application's HTTP/1.1 client: one per purpose (account server, chat
// completions, updater), cheap to copy and share between tasks. Requests travel the
// same path as the WebSocket connectors: resolve, TCP, the HTTP CONNECT proxy when one
// is set (never for this machine's own addresses), TLS with peer verification, server
// name and host-name check. Plain http:// reaches only this machine (secure_url.hpp):
// a request or redirect to another host in the clear fails before anything is sent to
// it (invalid_request, redirect). A whole request, from
// the connect to the last byte of the reply, runs under one deadline on the runtime
// clock. Each request uses a connection of its own, closed after the reply.
//
//     auto client = qx::net::HttpClient::build({.user_agent = "Orvandelle/0.1.9 (Linux)",
//                                               .proxy = qx::net::https_proxy_from_env(),
//                                               .timeout = std::chrono::seconds(15)});
//     if (!client) return no_client(client.error().message);
//     auto res = co_await client->send(qx::net::HttpRequest::get(site + "/api/me").bearer(token));
//     if (!res) return network(res.error().message);   // no reply: connect, TLS, timeout, ...
//     if (res->status == 429) wait(res->header("retry-after"));
//
//     auto done = co_await client->download(HttpRequest::get(url), "pkg.tar",
//                                           [&](std::uint64_t got, std::optional<std::uint64_t> total) { ... });
//
// Replies may be chunked, have a Content-Length, or end with the connection. Nothing
// is logged; error texts carry no URL query, header value or proxy credential.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/net/http_error.hpp"
#include "qx/net/http_request.hpp"
#include "qx/net/http_response.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::net {

// The longest reply head accepted (status line and header fields), in bytes.
inline constexpr std::size_t kMaxHttpHeadBytes = 64u << 10;

struct HttpClientOptions {
    // The User-Agent of every request that does not set its own; empty: none.
    std::string user_agent;
    // The HTTPS proxy setting (as for the WebSocket connectors); absent or blank: direct.
    std::optional<std::string> proxy;
    // The deadline of a request that does not set its own.
    rt::Duration timeout = std::chrono::seconds(30);
    // The largest body send() keeps in memory, in bytes, unless the request sets its
    // own; a longer one fails as too_large. download() writes any size to its file.
    std::uint64_t max_body_bytes = 256u << 20;
    // nullptr: rt::steady_runtime_clock().
    rt::RuntimeClock* clock = nullptr;
    // Absent: the process's configuration, tls_client_config().
    std::optional<TlsClientConfig::Result> tls;
};

// Progress of a download: bytes written so far and the announced length, when the
// reply announced one.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

class HttpClient {
public:
    // Fails with tls_setup when the TLS configuration cannot be built (the kept failure
    // of the process's one), or with proxy when the proxy setting is unusable.
    [[nodiscard]] static std::expected<HttpClient, HttpError> build(HttpClientOptions options = {});

    // Sends the request and reads the whole reply into memory. The request keeps what
    // it needs of the client: the client object may go before it ends.
    [[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

    // Sends the request and streams a 2xx reply's body into `path`, calling `progress`
    // after each piece written. The body goes to "{path}.part" first and replaces `path`
    // only once complete, so a failed or cut download leaves `path` as it was. A reply
    // with another status is returned with its body in memory and no file written.
    [[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, HttpError>> download(
        HttpRequest request, std::filesystem::path path, DownloadProgress progress = {}) const;

    struct State;

private:
    explicit HttpClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

// The HTTPS proxy setting of the environment: HTTPS_PROXY, else https_proxy; nullopt
// when neither is set.
[[nodiscard]] std::optional<std::string> https_proxy_from_env();

}  // namespace qx::net
