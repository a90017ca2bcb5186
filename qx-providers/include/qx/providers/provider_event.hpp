#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qx/model/language.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::providers {

// The kinds of ProviderEvent, one struct each.
struct ProviderEventKinds {
    // The provider session is open (the mock names itself "mock").
    struct Opened {
        std::string name;
        friend bool operator==(const Opened&, const Opened&) = default;
    };
    // Recognised source text of one item; `stable` false is a partial that later
    // events replace, true a completed piece.
    struct SourceText {
        std::string item_id;
        std::string text;
        std::optional<std::string> speaker;
        Language language = Language::Auto;  // Auto when the provider does not say
        bool stable = false;
        friend bool operator==(const SourceText&, const SourceText&) = default;
    };
    // Translated text of one item, same rules.
    struct TargetText {
        std::string item_id;
        std::string text;
        std::optional<std::string> speaker;
        bool stable = false;
        friend bool operator==(const TargetText&, const TargetText&) = default;
    };
    // Speech was detected for an item: its start and, once speech stopped, its end, in
    // milliseconds of the provider session's audio.
    struct SpeechBoundary {
        std::string item_id;
        std::uint64_t start_ms = 0;
        std::optional<std::uint64_t> end_ms;
        friend bool operator==(const SpeechBoundary&, const SpeechBoundary&) = default;
    };
    // The item is complete; no more text follows for it.
    struct Final {
        std::string item_id;
        friend bool operator==(const Final&, const Final&) = default;
    };
    // Translated speech: mono 16-bit little-endian PCM at the output sample rate.
    struct Audio {
        std::optional<std::string> item_id;
        std::vector<std::uint8_t> pcm;
        friend bool operator==(const Audio&, const Audio&) = default;
    };
    // Something degraded but the session goes on.
    struct Warning {
        std::string message;
        friend bool operator==(const Warning&, const Warning&) = default;
    };
    // The session failed; a Closed event normally follows.
    struct Error {
        ProviderError error;
        friend bool operator==(const Error&, const Error&) = default;
    };
    // The provider session ended.
    struct Closed {
        std::string reason;
        friend bool operator==(const Closed&, const Closed&) = default;
    };
};

// An item of a provider session's event queue. The variant's index is the event's
// number (Opened 0 .. Closed 8).
struct ProviderEvent
    : ProviderEventKinds,
      TaggedVariant<ProviderEventKinds::Opened, ProviderEventKinds::SourceText, ProviderEventKinds::TargetText,
                    ProviderEventKinds::SpeechBoundary, ProviderEventKinds::Final, ProviderEventKinds::Audio,
                    ProviderEventKinds::Warning, ProviderEventKinds::Error, ProviderEventKinds::Closed> {
    using TaggedVariant::TaggedVariant;
};

}  // namespace qx::providers
