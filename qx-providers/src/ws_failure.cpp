/*
 * Turns a failed WebSocket operation into a provider-level kind plus a readable message.
 * WsFailure::from_ws sorts by the error's own kind, and only for an HTTP answer does it consult
 * kind_of_status and add the start of the response body to the text.
 */
#include "qx/providers/ws_failure.hpp"

#include "qx/unicode.hpp"

namespace qx::providers {

namespace {

// Single codes are tested before the 5xx range. 408 and 503 both give Network, while a code no
// test names, such as 400 or 302, falls through to Protocol.
WsFailure::Kind kind_of_status(std::uint16_t status) {
    if (status == 401 || status == 403) return WsFailure::Kind::Auth;
    if (status == 404) return WsFailure::Kind::Unsupported;
    if (status == 408) return WsFailure::Kind::Network;
    if (status == 429) return WsFailure::Kind::RateLimited;
    if (status >= 500 && status <= 599) return WsFailure::Kind::Network;
    return WsFailure::Kind::Protocol;
}

}  // namespace

WsFailure WsFailure::from_ws(const net::WsError& error) {
    switch (error.kind) {
        case net::WsError::Kind::closed:
        case net::WsError::Kind::io:
        case net::WsError::Kind::tls:
        case net::WsError::Kind::reset:
            return {Kind::Network, error.text()};
        case net::WsError::Kind::invalid_url:
        case net::WsError::Kind::protocol:
            return {Kind::Protocol, error.text()};
        case net::WsError::Kind::http: {
            // trimmed is only a view, so decoded must stay alive until body has been copied from
            // it.
            const std::string decoded = unicode::to_well_formed(error.body);
            const std::string_view trimmed = unicode::trim(decoded);
            bool cut = false;
            std::string body(unicode::first_chars(trimmed, 300, cut));
            // The ellipsis marks dropped text: a body of 301 characters keeps its first 300 and
            // gains the mark.
            if (cut) {
                body += "\u2026";
            }
            std::string message = error.text();
            // A blank body is empty after trimming, and the message then stays free of a trailing
            // colon.
            if (!body.empty()) {
                message += ": " + body;
            }
            return {kind_of_status(error.status), std::move(message)};
        }
    }
    return {Kind::Protocol, error.text()};
}

const char* ws_failure_kind_name(WsFailure::Kind kind) {
    switch (kind) {
        case WsFailure::Kind::Auth:
            return "Auth";
        case WsFailure::Kind::RateLimited:
            return "RateLimited";
        case WsFailure::Kind::Network:
            return "Network";
        case WsFailure::Kind::Protocol:
            return "Protocol";
        case WsFailure::Kind::Unsupported:
            return "Unsupported";
    }
    return "Network";
}

}  // namespace qx::providers
