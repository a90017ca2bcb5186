#pragma once

// A plain byte stream on the connect path of the WebSocket connectors: the same
// resolve, TCP, CONNECT tunnel and TLS (server name, peer and host-name checks), then
// whatever the user of the stream speaks over it, all under one deadline. When the
// deadline passes, the socket is closed: the step in progress fails and the result is
// the timeout.

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "transport.hpp"

namespace qx::net::detail {

// What runs over the connected stream; one of the two is called, on the connection's
// strand, with the deadline still armed.
class StreamUser {
public:
    virtual ~StreamUser() = default;
    virtual boost::asio::awaitable<void> run(boost::asio::ip::tcp::socket& stream) = 0;
    virtual boost::asio::awaitable<void> run(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) = 0;
};

// Connects to `endpoint` (TLS when endpoint.tls; endpoint.headers and .target are not
// used), directly or through `proxy` (the connector dialect), then runs `user`. Fails
// with the step that failed, or with Step::timeout when the deadline passed at any
// point, also while `user` ran (whatever `user` recorded is then cut short).
[[nodiscard]] boost::asio::awaitable<std::expected<void, TransportError>> use_stream(
    Endpoint endpoint, std::optional<ProxyEndpoint> proxy, rt::Instant deadline, rt::RuntimeClock& clock,
    std::shared_ptr<const TlsClientConfig> tls, StreamUser& user);

}  // namespace qx::net::detail
