#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qx/providers/glossary_pair.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::providers {

// The kinds of ProviderControl, one struct each.
struct ProviderControlKinds {
    // The complete new term list of the session's direction, replacing the previous
    // one; a provider that cannot change its glossary mid-session ignores it.
    struct UpdateGlossary {
        std::vector<GlossaryPair> terms;
        friend bool operator==(const UpdateGlossary&, const UpdateGlossary&) = default;
    };
    // Push-to-talk was released: finish the current utterance now.
    struct Flush {
        friend bool operator==(const Flush&, const Flush&) = default;
    };
    // Finish the session in an orderly way, still delivering the remaining events.
    struct End {
        friend bool operator==(const End&, const End&) = default;
    };
    // The service has answered none of the last 20 s of speech: its connection counts
    // as lost. Sent only to a provider that resumes its session on a new connection
    // (ProviderCapabilities::resumes_lost_connections); one that cannot resume ends the
    // session with the Network error kNoAnswerToSpeech.
    struct ConnectionLost {
        friend bool operator==(const ConnectionLost&, const ConnectionLost&) = default;
    };
};

// The text of the Network error of a connection lost to a service that answers no speech.
inline constexpr std::string_view kNoAnswerToSpeech = "no answer to 20 s of speech";

// An item of a provider session's control queue.
struct ProviderControl
    : ProviderControlKinds,
      TaggedVariant<ProviderControlKinds::UpdateGlossary, ProviderControlKinds::Flush, ProviderControlKinds::End,
                    ProviderControlKinds::ConnectionLost> {
    using TaggedVariant::TaggedVariant;
};

}  // namespace qx::providers
