#pragma once

// The errors of the WebSocket client: of the handshake, of a read and of a write,
// classified by what the callers need to tell apart. Each error keeps the text of the
// library that reported it; a refused upgrade keeps the HTTP status and the body.

#include <cstdint>
#include <string>

namespace qx::net {

struct WsError {
    enum class Kind : std::uint8_t {
        closed,       // the connection is closed (closed normally, or used after closing)
        io,           // an input/output failure; message: the system's text
        tls,          // a TLS failure; message: the TLS library's text
        reset,        // the peer ended the connection without the closing handshake
        invalid_url,  // the endpoint URL cannot be used; message: the reason
        http,         // the server answered the upgrade with another HTTP response
        protocol,     // anything else (protocol violations, limits, invalid UTF-8 in a
                      // text message, malformed HTTP); message: the client's description
    };

    Kind kind = Kind::io;
    std::string message;
    std::uint16_t status = 0;  // http: the response's status
    std::string body;          // http: the response's body as received (raw bytes)

    // A one-line description: "connection closed", the system's text, "tls: {}",
    // "connection reset without closing handshake", "invalid endpoint URL: {}",
    // "HTTP {status}", or the client's description. Never contains the body.
    [[nodiscard]] std::string text() const;

    friend bool operator==(const WsError&, const WsError&) = default;
};

}  // namespace qx::net
