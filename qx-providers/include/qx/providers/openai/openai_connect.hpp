#pragma once

// Opening one OpenAI realtime translation session: what OpenAiProvider::connect awaits.
//
//   1. checks the language pair, takes "apiKey" and builds the endpoint URL from
//      "baseUrl" (default https://api.openai.com/v1): ws/wss, path + "/realtime/translations",
//      query model=gpt-realtime-translate;
//   2. connects (connect_websocket, 10 s) with "authorization: Bearer {key}";
//   3. within 10 s: waits for "session.created", sends one "session.update", waits for
//      "session.updated";
//   4. queues Opened{session id} (and the voice-preset warning), starts the socket task,
//      the driver (openai_session.hpp) and their supervisor.
//
//     auto session = co_await connect_openai_session(provider, std::move(config), {.clock = &clock});
//     if (!session) return session.error();   // Unsupported, NotConfigured, Auth, Network, ...
//
// Dropping the operation at any wait abandons the attempt: whatever was opened is
// released. Nothing logged here carries the URL or the key.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/model/channel.hpp"
#include "qx/model/language.hpp"
#include "qx/net/connect_options.hpp"
#include "qx/net/ws_connection.hpp"
#include "qx/providers/openai/client_event.hpp"
#include "qx/providers/openai/server_event.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/provider_session_config.hpp"

namespace qx::providers::openai {

class OpenAiProvider;

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kTranslateModel = "gpt-realtime-translate";
inline constexpr std::string_view kTranslationsPath = "/realtime/translations";
inline constexpr std::string_view kTranscriptionModel = "gpt-realtime-whisper";
// The limit of the session handshake, once the WebSocket is open.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// The WebSocket URL of the service for a base URL text (already trimmed; empty: the
// default). Protocol "invalid OpenAI base URL: {}", "unsupported OpenAI base URL scheme
// {}" or "cannot derive a WebSocket URL" when it cannot be used.
[[nodiscard]] std::expected<std::string, ProviderError> openai_endpoint_url(std::string_view base_url);

// The "session.update" of a session: the transcription model, near-field noise
// reduction for the "me" stream only, and the target's code as the output language.
[[nodiscard]] ClientEvent::SessionUpdate openai_session_update(Channel channel, Language target);

// "openai-" and 8 lower-case hexadecimal digits of a fresh random UUID.
[[nodiscard]] std::string new_openai_session_id();

// The next server event of the handshake: pings and pongs skipped; a close gives
// ProviderError::from_close, the end of the stream Network "connection closed during
// handshake", an unreadable message Protocol "unparseable handshake event: {}", a read
// failure ProviderError::from_ws.
[[nodiscard]] boost::asio::awaitable<std::expected<ServerEvent, ProviderError>> next_handshake_event(
    net::WsReader& reader);

// Opens a session of the provider (its pair check, credentials and proxy setting). The
// session's tasks run on the caller's executor and on `options.clock` (nullptr: the
// steady clock); they do not hold the provider.
[[nodiscard]] boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> connect_openai_session(
    std::shared_ptr<const OpenAiProvider> provider, ProviderSessionConfig config, net::ConnectOptions options = {});

}  // namespace qx::providers::openai
