/*
 * Words a WsError by its kind: closed and reset have fixed texts, http shows only the status, and
 * the other kinds show message, with a prefix for tls and invalid_url.
 */
#include "qx/net/ws_error.hpp"


namespace qx::net {

std::string WsError::text() const {
    switch (kind) {
        case Kind::closed:
            return "connection closed";
        case Kind::io:
        case Kind::protocol:
            return message;
        case Kind::tls:
            return "tls: " + message;
        case Kind::reset:
            return "connection reset without closing handshake";
        case Kind::invalid_url:
            return "invalid endpoint URL: " + message;
        case Kind::http:
            return "HTTP " + std::to_string(status);
    }
    return message;
}

}  // namespace qx::net
