#pragma once

// Opening one Qwen session over the vendor's real-time audio SDK (the RTC transport),
// when the session start chooses it:
//
//   1. credentials: from the account (managed) or from the provider's HTTPS credential
//      endpoint with the API key; a reply without a relay certificate fingerprint is
//      refused, so that no relay is ever used unchecked;
//   2. connect through the RTC connector; its events arrive on an unbounded queue;
//   3. handshake on the data channel within 10 s: "session.created" -> the prepared
//      "session.update" (without the audio format: audio travels on the media track)
//      -> "session.updated";
//   4. start the upstream audio, announce the session (Opened, then the start-up
//      warnings) and start the session task (qwen_aoq_session.hpp).
//
//     auto session = co_await fetch_aoq_credentials(provider, config, description, warnings);
//     if (!session) return session.error();   // the session start decides about a fallback
//
// Whenever the opening fails after the connect, the link is dropped on the blocking pool
// before the error is returned, so the bridge's one session is free for the next try.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/provider_session_config.hpp"
#include "qx/providers/qwen/aoq_credentials.hpp"
#include "qx/providers/qwen/client_event.hpp"

namespace qx::providers::qwen {

class QwenProvider;

// How long the service has to confirm the session after the connect.
inline constexpr std::chrono::seconds kAoqHandshakeLimit{10};

// Opens the session over RTC. Failures: Unsupported "qwen aoq needs the platform AOQ
// client and a workspaceId" (no connector, or no credential source), NotConfigured
// "apiKey", the credential errors (aoq_credentials.hpp, or the account's unchanged),
// Protocol "qwen aoq credentials have no relay certificate fingerprint", the connector's,
// Network "qwen aoq: timed out waiting for session.updated" / "qwen aoq: link closed
// during handshake" / "qwen aoq disconnected: {}", Unsupported for SDK errors 120 to 127,
// a service "error" event as classify_qwen_error gives it, and the link's own failures.
// The session task runs on the caller's executor.
[[nodiscard]] boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> fetch_aoq_credentials(
    std::shared_ptr<const QwenProvider> provider, const ProviderSessionConfig& config,
    QwenSessionDescription description, std::vector<std::string> warnings, AoqCredentialsOptions options = {});

}  // namespace qx::providers::qwen
