#pragma once

// Opening one Qwen live-translation session: what QwenProvider::connect awaits.
//
//   1. checks the language pair and the speech request, builds the session description
//      ("session.update") with the glossary corpus, and collects pending warnings;
//   2. chooses the transport: the vendor SDK transport (qwen_aoq_open.hpp) when the
//      credentials ask for it, or automatically when a degraded WebSocket session asked
//      for it and no automatic attempt failed yet; a failed automatic attempt is
//      recorded and the start goes on over the WebSocket (an Auth failure ends it);
//   3. builds the Ogg Opus encoder, gets the key (or the account's URL and token),
//      connects within 10 s, runs the handshake ("session.created", "session.update",
//      "session.updated") within 10 s, and starts the session task.
//
//     auto session = co_await start_qwen_session(provider, std::move(config));
//     if (!session) return session.error();       // Auth, NotConfigured, Network, ...
//     session->events;                            // Opened{id}, warnings, then the session's events
//
// Dropping the operation at any wait abandons the attempt: the encoder and the socket
// are released, nothing reaches the engine and no task stays behind.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/net/connect_qwen_websocket.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/providers/glossary_pair.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/provider_session_config.hpp"
#include "qx/providers/qwen/client_event.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::providers::qwen {

class QwenProvider;

// Most entries a session's glossary corpus holds.
inline constexpr std::size_t kMaxCorpusEntries = 1000;

// The glossary as the service takes it: trimmed source -> trimmed target (or the
// source itself when the target is absent or blank), in byte order of the source; the
// last pair for a source wins; pairs with new sources beyond 1000 entries are dropped.
struct GlossaryCorpus {
    std::map<std::string, std::string> phrases;
    std::size_t dropped = 0;
};
[[nodiscard]] GlossaryCorpus glossary_corpus(const std::vector<GlossaryPair>& glossary);

// The description the service is given, and the warnings to deliver once open.
struct PreparedQwenSession {
    QwenSessionDescription description;
    std::vector<std::string> warnings;
};

// The first part of the start (languages, speech): the session description for this
// configuration. Failures are Unsupported "qwen cannot translate {} into {}" and
// "qwen has no speech output for {}; request text only".
[[nodiscard]] std::expected<PreparedQwenSession, ProviderError> prepare_qwen_session(
    const ProviderSessionConfig& config);

// The endpoint URL with model=qwen3.8-livetranslate-flash-realtime added to its query
// unless a model parameter is there already. Unsupported "qwen endpoint is not a valid
// URL" when it does not parse.
[[nodiscard]] std::expected<std::string, ProviderError> with_model_parameter(std::string_view url);

// A failed connect as the provider reports it (401/403 Auth, 429 RateLimited, other
// 4xx Protocol, 5xx Network, Network, Setting -> Unsupported).
[[nodiscard]] ProviderError connect_failure_error(const net::ConnectFailure& failure);

// What the start runs on; production uses the defaults.
struct QwenStartOptions {
    // The clock of every limit and of the session task; nullptr: the steady clock.
    rt::RuntimeClock* clock = nullptr;
    // The TLS configuration (WebSocket and RTC credential requests); absent: the process's.
    std::optional<net::TlsClientConfig::Result> tls;
};

// Opens a session of this provider. The session task runs on the caller's executor.
[[nodiscard]] boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> start_qwen_session(
    std::shared_ptr<const QwenProvider> provider, ProviderSessionConfig config, QwenStartOptions options = {});

}  // namespace qx::providers::qwen
