#pragma once

// Credentials of the vendor's real-time audio service for one Qwen session over RTC:
// the credential reply read into a connect request, and the request that obtains that
// reply from the provider's HTTPS credential endpoint with the user's API key.
//
//     auto request = co_await request_aoq_credentials(url, api_key, net.https_proxy, {.clock = &clock});
//     if (!request) co_return std::unexpected(request.error());   // Auth, RateLimited, Network, Protocol
//     connector.connect(*request, events_tx);
//
// The reply, a JSON object:
//     {"aoqTokenForClient": "...", "sid": "...", "clientRelayCertFingerprint": "...",
//      "clientRelayEndpoints": [{"endpoint": "...", "port": 3478, "tcpPort": 443, "route_index": 0}],
//      "extraInfo": {"workspaceIdHash": "..."}}
// Unknown keys are ignored; a known key given twice, a missing required key, a value of
// the wrong type or trailing content is refused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/net/tls_client_config.hpp"
#include "qx/providers/aoq_connect_request.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/secret.hpp"

namespace qx::providers::qwen {

// The playback rate every RTC session asks for, in Hz.
inline constexpr std::uint32_t kAoqPlaybackRate = 24000;
// The limit of the whole credential request.
inline constexpr std::chrono::seconds kAoqCredentialsLimit{10};
// The most characters of a refusing reply's body quoted in an error.
inline constexpr std::size_t kAoqReplyQuote = 300;

// Reads a credential reply into a connect request (playback at 24000 Hz). A relay
// without "route_index" (or with null) takes its position in the list; "tcpPort"
// defaults to 0; an absent certificate fingerprint or workspace hash is empty.
// Failures: Protocol "qwen aoq credentials: {parser's text}", and Protocol "qwen aoq
// credentials have no relay endpoints" for an absent or empty relay list.
[[nodiscard]] std::expected<AoqConnectRequest, ProviderError> read_aoq_credentials(std::string_view text);

// What the credential request runs on; production uses the defaults.
struct AoqCredentialsOptions {
    rt::RuntimeClock* clock = nullptr;                // nullptr: the steady clock
    std::optional<net::TlsClientConfig::Result> tls;  // absent: the process's
};

// POSTs "{}" to `url` with "authorization: Bearer {api_key}", "content-type:
// application/json" and "x-dashscope-rtc-transport: moq", through `https_proxy` when
// one is set, within 10 s, and reads the 2xx reply with read_aoq_credentials. Other
// statuses quote the first 300 characters of the body: 401/403 Auth "qwen rejected the
// API key: {}", 429 RateLimited, 500 and above Network "qwen aoq http {}: {}", the rest
// Protocol "qwen aoq http {}: {}". No reply at all: Network "qwen aoq credentials: {}";
// a client that cannot be built: Network "qwen aoq http client: {}".
[[nodiscard]] boost::asio::awaitable<std::expected<AoqConnectRequest, ProviderError>> request_aoq_credentials(
    std::string url, Secret api_key, std::optional<std::string> https_proxy, AoqCredentialsOptions options = {});

}  // namespace qx::providers::qwen
