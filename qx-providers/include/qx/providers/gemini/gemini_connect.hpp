#pragma once

// Opening Gemini live-translation sessions and connections.
//
// connect_gemini_session is what GeminiProvider::connect awaits:
//   1. checks the language pair, takes "apiKey", builds the endpoint from "baseUrl"
//      (or the default) with the key appended as the query pair key=...;
//   2. opens a connection with the extended setup (source codes, session resumption,
//      context-window compression); when the service rejects that setup (anything but
//      Auth or RateLimited after the WebSocket was open), once more with the minimal one,
//      and warns that connection resets will end the session;
//   3. queues Opened (and its warnings), then starts the uplink, the driver
//      (gemini_session.hpp) and their supervisor.
//
// open_gemini_connection is one opening: WebSocket, setup, and reading until the
// service's setupComplete (at most 10 s). The driver opens every later connection of a
// session through resume_gemini_connection, with the service's resumption handle.
//
//     auto session = co_await connect_gemini_session(provider, std::move(config), {.clock = &clock});
//
// Nothing logged here carries the endpoint URL or the key.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/model/language.hpp"
#include "qx/net/connect_options.hpp"
#include "qx/net/ws_connection.hpp"
#include "qx/providers/gemini/live_messages.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/provider_session_config.hpp"

namespace qx::providers::gemini {

class GeminiProvider;

inline constexpr std::string_view kGeminiModel = "models/gemini-3.5-live-translate-preview";
inline constexpr std::string_view kDefaultEndpoint =
    "wss://generativelanguage.googleapis.com/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
// From the setup message to the service's setupComplete.
inline constexpr std::chrono::seconds kSetupTimeout{10};
// The queues between the driver and the uplink.
inline constexpr std::size_t kSignalQueueCapacity = 8;
inline constexpr std::size_t kWriteSideQueueCapacity = 2;

// The settings of every connection of one session; shared read-only once the first
// connection is open.
struct GeminiSetupConfig {
    std::string endpoint_url;                // with the query pair key=...; never logged
    std::string target_code;                 // "targetLanguageCode"
    std::vector<std::string> source_codes;   // empty, or the fixed source's code
    std::optional<std::string> https_proxy;  // handed to the connector
    bool echo_target_language = false;       // true for the "me" stream
    bool extended = true;                    // false: the minimal setup, never resumed
};

// The failure of one opening. `setup_rejected`: it came from the service's side of the
// setup exchange, after the WebSocket was open.
struct GeminiOpenError {
    bool setup_rejected = false;
    ProviderError error;
};

// The service's code of a language: "zh-Hans" for zh, "pt-BR" for pt, none for yue,
// the language's own code otherwise.
[[nodiscard]] std::optional<std::string> gemini_language_code(Language language);

// The endpoint for a "baseUrl" text (already trimmed; empty: the default) with
// key=`api_key` appended to its query, form-encoded. Protocol "invalid Gemini endpoint
// URL: {}" or "the Gemini endpoint must be ws:// or wss://".
[[nodiscard]] std::expected<std::string, ProviderError> gemini_endpoint_url(std::string_view base_url,
                                                                            std::string_view api_key);

// The setup message of one opening; the handle is used only by the extended setup.
[[nodiscard]] Setup gemini_setup(const GeminiSetupConfig& settings, const std::optional<std::string>& handle);

// "gemini-" and 8 lower-case hexadecimal digits of a fresh random UUID.
[[nodiscard]] std::string new_gemini_session_id();

// One opening: the connection positioned just after setupComplete, or the failure.
[[nodiscard]] boost::asio::awaitable<std::expected<net::WsConnection, GeminiOpenError>> open_gemini_connection(
    std::optional<std::string> handle, const GeminiSetupConfig& settings, net::ConnectOptions options);

// Waits `delay` on the options' clock, then opens a connection as above; keeps its share
// of the settings until it is done.
[[nodiscard]] boost::asio::awaitable<std::expected<net::WsConnection, GeminiOpenError>> resume_gemini_connection(
    std::chrono::milliseconds delay, std::optional<std::string> handle,
    std::shared_ptr<const GeminiSetupConfig> settings, net::ConnectOptions options);

// The whole connect of GeminiProvider.
[[nodiscard]] boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> connect_gemini_session(
    std::shared_ptr<const GeminiProvider> provider, ProviderSessionConfig config, net::ConnectOptions options = {});

}  // namespace qx::providers::gemini
