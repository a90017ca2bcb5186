#pragma once

// What a WebSocket failure means to a provider session: the kind decides how the
// session reacts (its names are those of the provider error kinds, so a provider maps
// it one to one), the message says what happened.
//
//     WsFailure::from_ws(net::WsError{net::WsError::Kind::http, "", 401, "  bad key \n"})
//         == WsFailure{WsFailure::Kind::Auth, "HTTP 401: bad key"}

#include <cstdint>
#include <string>

#include "qx/net/ws_error.hpp"

namespace qx::providers {

struct WsFailure {
    enum class Kind : std::uint8_t { Auth, RateLimited, Network, Protocol, Unsupported };

    Kind kind = Kind::Network;
    std::string message;

    // Classifies a client error (handshake, read or write):
    //   closed       Network "connection closed"
    //   io           Network, the system's text
    //   tls          Network "tls: {}"
    //   reset        Network "connection reset without closing handshake"
    //   invalid_url  Protocol "invalid endpoint URL: {}"
    //   http         by status (401, 403 Auth; 404 Unsupported; 408 and 5xx Network;
    //                429 RateLimited; others Protocol): "HTTP {status}: {body}", or
    //                "HTTP {status}" when the body is empty; the body decoded as UTF-8
    //                (invalid sequences replaced), trimmed, cut to 300 characters with
    //                "…" appended when longer
    //   protocol     Protocol, the client's description
    [[nodiscard]] static WsFailure from_ws(const net::WsError& error);

    friend bool operator==(const WsFailure&, const WsFailure&) = default;
};

// The kind's name ("Auth", "RateLimited", ...), for tests and logs.
[[nodiscard]] const char* ws_failure_kind_name(WsFailure::Kind kind);

}  // namespace qx::providers
