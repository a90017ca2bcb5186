#pragma once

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
};

// An item of a provider session's control queue.
struct ProviderControl
    : ProviderControlKinds,
      TaggedVariant<ProviderControlKinds::UpdateGlossary, ProviderControlKinds::Flush, ProviderControlKinds::End> {
    using TaggedVariant::TaggedVariant;
};

}  // namespace qx::providers
