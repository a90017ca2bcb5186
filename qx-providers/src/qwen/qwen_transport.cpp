/*
 * Reads the user's transport choice from the "transport" credential and turns choices back into
 * printable names.
 */
#include "qx/providers/qwen/qwen_transport.hpp"

#include <fmt/format.h>

#include "provider_text.hpp"

namespace qx::providers::qwen {

std::string_view qwen_transport_name(QwenTransport transport) noexcept {
    switch (transport) {
        case QwenTransport::Auto: return "Auto";
        case QwenTransport::WebSocket: return "WebSocket";
        case QwenTransport::Aoq: return "Aoq";
    }
    // Reached when the value matches none of the cases above.
    return "Auto";
}

std::expected<QwenTransport, ProviderError> transport_from_credentials(const ProviderCredentials& credentials) {
    const auto value = credentials.get("transport");
    // A missing credential is not an error but leaves the choice at Auto.
    if (!value) return QwenTransport::Auto;
    // Lowering first makes "WS" and "ws" equal; the error message below therefore shows the
    // lowered word.
    const std::string word = detail::ascii_lower(*value);
    if (word == "auto") return QwenTransport::Auto;
    if (word == "ws" || word == "websocket") return QwenTransport::WebSocket;
    if (word == "aoq") return QwenTransport::Aoq;
    return std::unexpected(ProviderError{ProviderError::Kind::Unsupported,
                                         fmt::format("unknown qwen transport {} (use auto, ws or aoq)", word)});
}

}  // namespace qx::providers::qwen
