#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "qx/providers/provider_error.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::engine {

// The kinds of RunOutcome, one struct each.
struct RunOutcomeKinds {
    // The session was cancelled (End was sent).
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    // The session ended (closed, rotated, a queue closed, or a reconnect-class error).
    struct Ended {
        std::optional<providers::ProviderError> error;
        friend bool operator==(const Ended&, const Ended&) = default;
    };
    // The session failed with an error outside the reconnect class.
    struct Failed {
        providers::ProviderError error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The stream mode changed (End was sent); a new session follows with the new mode.
    struct ModeChanged {
        friend bool operator==(const ModeChanged&, const ModeChanged&) = default;
    };
};

// How one provider session run ended, for the stream task to decide what follows.
struct RunOutcome
    : RunOutcomeKinds,
      TaggedVariant<RunOutcomeKinds::Cancelled, RunOutcomeKinds::Ended, RunOutcomeKinds::Failed,
                    RunOutcomeKinds::ModeChanged> {
    using TaggedVariant::TaggedVariant;
};

// Whether an error is worth a retry with the same provider: RateLimited, Network,
// Protocol and SessionEnded (not Auth, NotConfigured or Unsupported).
[[nodiscard]] constexpr bool is_reconnect_class(const providers::ProviderError& e) noexcept {
    using K = providers::ProviderError::Kind;
    return e.kind == K::RateLimited || e.kind == K::Network || e.kind == K::Protocol || e.kind == K::SessionEnded;
}

}  // namespace qx::engine
