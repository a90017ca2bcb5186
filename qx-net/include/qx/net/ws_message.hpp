#pragma once

// What the reading side of a WebSocket connection delivers, in the order it arrived.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qx/net/ws_error.hpp"

namespace qx::net {

// The code and reason of a close frame.
struct CloseFrame {
    std::uint16_t code = 1000;
    std::string reason;

    friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

// One message from the peer. Pings are answered by the client itself and pongs need
// no answer; both are still reported so that callers can watch the connection.
struct WsMessage {
    enum class Kind : std::uint8_t { text, binary, ping, pong, close };

    Kind kind = Kind::text;
    std::string data;                  // text, binary, ping, pong: the payload
    std::optional<CloseFrame> close;   // close: the frame's code and reason; absent when it had none

    friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

// An item of the reading side: a message, or the error that ended the connection.
using WsIncoming = std::expected<WsMessage, WsError>;

// Whether the reading side ended without a close message: its queue ended, or the peer
// dropped the connection without the closing handshake (which the reader reports as a
// `reset` error). Sessions end such a connection by their own rules rather than as a
// read failure.
[[nodiscard]] inline bool ended_without_close(const std::optional<WsIncoming>& item) noexcept {
    return !item || (!item->has_value() && item->error().kind == WsError::Kind::reset);
}

}  // namespace qx::net
