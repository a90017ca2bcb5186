#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "qx/app_error.hpp"

namespace qx::net {
struct WsError;
}  // namespace qx::net

namespace qx::providers {

struct WsFailure;

// The error of every provider operation: a kind and a message. Its display text puts
// the message into the kind's sentence; its code is what the user interface sees.
//
//   auto e = ProviderError::from_close(1011, "Quota exceeded");
//   e.kind;        // Kind::RateLimited (the reason's words win over the close code)
//   e.display();   // "rate limited: close code 1011: Quota exceeded"
//   e.code();      // "provider.rate_limited"
struct ProviderError {
    enum class Kind : std::uint8_t {
        Auth = 0,           // "authentication failed: {}"           provider.auth_failed
        NotConfigured = 1,  // "provider not configured: missing {}" provider.not_configured
        RateLimited = 2,    // "rate limited: {}"                    provider.rate_limited
        Network = 3,        // "network error: {}"                   provider.network
        Protocol = 4,       // "protocol error: {}"                  provider.protocol
        Unsupported = 5,    // "unsupported: {}"                     provider.unsupported
        SessionEnded = 6,   // "session ended by provider: {}"       provider.network
    };

    Kind kind = Kind::Network;
    std::string message;
    // How long the server asked to wait before the next request (its Retry-After), when
    // it said; not part of the display text.
    std::optional<std::chrono::nanoseconds> retry_after;

    // The kind's sentence with the message in it.
    [[nodiscard]] std::string display() const;

    // The application error code of the kind; SessionEnded shares "provider.network".
    [[nodiscard]] std::string_view code() const noexcept;

    // {code, display text}: how the user interface is told of the failure.
    [[nodiscard]] AppError to_app_error() const;

    // Classifies a WebSocket close. The message is "close code {code}" or
    // "close code {code}: {reason}" with the reason cut to 300 characters (and "…"
    // appended when cut). Words in the whole reason (ASCII case-blind) decide first:
    // credentials/permission words give Auth, quota/rate words RateLimited,
    // "not found"/"unsupported" words Unsupported; otherwise the close code decides
    // (1000-1001 SessionEnded, 1002-1003 and 1007-1009 Protocol, 1013 RateLimited,
    // everything else Network).
    [[nodiscard]] static ProviderError from_close(std::uint16_t close_code, std::string_view reason);

    // A WebSocket client error (handshake, read or write) as the sessions report it:
    // the connector's classification (WsFailure::from_ws) with the same kind and
    // message. Defined in provider_ws_error.cpp.
    [[nodiscard]] static ProviderError from_ws(const net::WsError& error);

    // A failure of the WebSocket connector, kind for kind (the kinds share their names).
    [[nodiscard]] static ProviderError from(const WsFailure& failure);

    friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// The kind's name ("Auth", "NotConfigured", ...), for logs and tests.
[[nodiscard]] std::string_view provider_error_kind_name(ProviderError::Kind kind) noexcept;

}  // namespace qx::providers

// Formats as the display text.
template <>
struct fmt::formatter<qx::providers::ProviderError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const qx::providers::ProviderError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
