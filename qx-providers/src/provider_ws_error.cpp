/*
 * Translates a WebSocket failure into a ProviderError. from_ws first turns the transport error
 * into a WsFailure, then `from` maps its kind to the kind of the same name and takes over the
 * message; a value outside the enumerators becomes Network.
 */
#include "qx/net/ws_error.hpp"
#include "qx/providers/ws_failure.hpp"
#include "qx/providers/provider_error.hpp"

namespace qx::providers {
namespace {

ProviderError::Kind kind_of(WsFailure::Kind kind) {
    using K = ProviderError::Kind;
    switch (kind) {
        case WsFailure::Kind::Auth: return K::Auth;
        case WsFailure::Kind::RateLimited: return K::RateLimited;
        case WsFailure::Kind::Network: return K::Network;
        case WsFailure::Kind::Protocol: return K::Protocol;
        case WsFailure::Kind::Unsupported: return K::Unsupported;
    }
    return K::Network;
}

}  // namespace

ProviderError ProviderError::from(const WsFailure& failure) {
    return ProviderError{kind_of(failure.kind), failure.message};
}

ProviderError ProviderError::from_ws(const net::WsError& error) { return from(WsFailure::from_ws(error)); }

}  // namespace qx::providers
