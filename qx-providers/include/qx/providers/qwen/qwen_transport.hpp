#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "qx/providers/provider_credentials.hpp"
#include "qx/providers/provider_error.hpp"

namespace qx::providers::qwen {

// The transport a Qwen provider prefers for its sessions: the WebSocket, the vendor's
// real-time audio SDK ("aoq"), or a choice made per session (Auto).
enum class QwenTransport : std::uint8_t { Auto = 0, WebSocket = 1, Aoq = 2 };

// "Auto", "WebSocket" or "Aoq" (the debug form).
[[nodiscard]] std::string_view qwen_transport_name(QwenTransport transport) noexcept;

// The transport chosen by the "transport" credential, matched after ASCII lower-casing:
// "auto" -> Auto, "ws" or "websocket" -> WebSocket, "aoq" -> Aoq; Auto without the key.
// Any other word fails with Unsupported "unknown qwen transport {word} (use auto, ws or aoq)".
[[nodiscard]] std::expected<QwenTransport, ProviderError> transport_from_credentials(
    const ProviderCredentials& credentials);

}  // namespace qx::providers::qwen
