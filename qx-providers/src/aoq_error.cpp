/*
 * Maps the AOQ SDK's status numbers to an AoqError, and an AoqError to its display line or to the
 * ProviderError that stands for it. from_status settles the kind once; the other two methods
 * choose their wording and provider kind from that kind alone.
 */
#include "qx/providers/aoq_error.hpp"

#include <fmt/format.h>

namespace qx::providers {

std::string AoqError::display() const {
    switch (kind) {
        case Kind::Unavailable: return fmt::format("AOQ SDK unavailable: {}", message);
        case Kind::Busy: return fmt::format("AOQ busy: {}", message);
        case Kind::BufferFull: return "AOQ external audio buffer full";
        case Kind::Other: return fmt::format("AOQ: {}", message);
        case Kind::InvalidArgument: return fmt::format("AOQ invalid argument: {}", message);
    }
    return fmt::format("AOQ: {}", message);
}

ProviderError AoqError::to_provider_error() const {
    using PK = ProviderError::Kind;
    switch (kind) {
        case Kind::Unavailable:
        case Kind::Busy: return ProviderError{PK::Unsupported, message};
        case Kind::Other: return ProviderError{PK::Network, message};
        case Kind::InvalidArgument: return ProviderError{PK::Protocol, message};
        case Kind::BufferFull: return ProviderError{PK::Network, "aoq audio buffer full"};
    }
    // Reached only for a kind the switch does not name, which is then treated like Other.
    return ProviderError{PK::Network, message};
}

AoqError AoqError::from_status(std::int32_t status, std::string last_error) {
    switch (status) {
        case -1: return AoqError{Kind::InvalidArgument, std::move(last_error)};
        case -2: return AoqError{Kind::Unavailable, std::move(last_error)};
        case -3: return AoqError{Kind::Busy, std::move(last_error)};
        // The SDK's text is dropped, since display and to_provider_error both use fixed words for
        // a full buffer.
        case -5: return AoqError{Kind::BufferFull, {}};
        default: return AoqError{Kind::Other, std::move(last_error)};
    }
}

}  // namespace qx::providers
