#include "qx/net/ws_error.hpp"
#include "qx/net/ws_failure.hpp"
#include "qx/providers/provider_error.hpp"

namespace qx::providers {
namespace {

ProviderError::Kind kind_of(net::WsFailure::Kind kind) {
    using K = ProviderError::Kind;
    switch (kind) {
        case net::WsFailure::Kind::Auth: return K::Auth;
        case net::WsFailure::Kind::RateLimited: return K::RateLimited;
        case net::WsFailure::Kind::Network: return K::Network;
        case net::WsFailure::Kind::Protocol: return K::Protocol;
        case net::WsFailure::Kind::Unsupported: return K::Unsupported;
    }
    return K::Network;
}

}  // namespace

ProviderError ProviderError::from(const net::WsFailure& failure) {
    return ProviderError{kind_of(failure.kind), failure.message};
}

ProviderError ProviderError::from_ws(const net::WsError& error) { return from(net::WsFailure::from_ws(error)); }

}  // namespace qx::providers
