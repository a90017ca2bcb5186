#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/model/channel.hpp"
#include "qx/providers/aoq_connect_request.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/secret.hpp"

namespace qx::providers {

// WebSocket credentials issued by the account server: the URL to connect to, used as
// given, and its token.
struct WsCredentials {
    std::string url;
    Secret token;

    friend bool operator==(const WsCredentials&, const WsCredentials&) = default;
};

// The account side's broker of server-issued provider credentials for the running
// session. Providers find it in NetConfig::managed and ask it when a provider session
// connects, naming the stream that connects; a reconnect within the minute reuses what
// it gave unless the stream asks for fresh credentials (qwen/managed_reuse.hpp).
class ManagedCredentials {
public:
    virtual ~ManagedCredentials() = default;

    // A one-line description for logs (never a secret).
    [[nodiscard]] virtual std::string debug() const = 0;

    // The WebSocket URL and token for this stream's provider session. The token is sent
    // to that URL as it is: the source hands out only addresses where it travels
    // encrypted (wss://).
    virtual boost::asio::awaitable<std::expected<WsCredentials, ProviderError>> ws_credentials(Channel stream) = 0;

    // The connect request of the vendor's real-time audio service for this stream.
    virtual boost::asio::awaitable<std::expected<AoqConnectRequest, ProviderError>> aoq_credentials(
        Channel stream) = 0;

    // The metered session whose credentials a reconnect may reuse now: none while the
    // source would issue none (no session, or not live). Credentials kept from another
    // session, or kept while it was not live, are never reused.
    [[nodiscard]] virtual std::optional<std::string> issuing_session() const = 0;
};

}  // namespace qx::providers
