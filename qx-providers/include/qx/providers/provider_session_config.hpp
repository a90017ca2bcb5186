#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qx/model/channel.hpp"
#include "qx/model/language.hpp"
#include "qx/providers/glossary_pair.hpp"

namespace qx::providers {

// The voice of translated speech: the provider's default, a clone of the speaker's own
// voice, or a named preset voice of the provider.
struct VoiceChoice {
    struct Default {
        friend bool operator==(const Default&, const Default&) = default;
    };
    struct Cloned {
        friend bool operator==(const Cloned&, const Cloned&) = default;
    };
    struct Preset {
        std::string name;
        friend bool operator==(const Preset&, const Preset&) = default;
    };

    std::variant<Default, Cloned, Preset> value;

    friend bool operator==(const VoiceChoice&, const VoiceChoice&) = default;
};

// What the stream hands to `Provider::connect` for one provider session.
struct ProviderSessionConfig {
    std::vector<GlossaryPair> glossary;  // the direction's terms, rebuilt for every connect
    std::optional<std::string> context;  // free context; a provider that cannot use it ignores it
    VoiceChoice voice;                   // a provider without the preset warns and uses its own
    Channel channel = Channel::Them;     // which direction this session serves
    bool speech_wanted = false;          // translated speech is wanted
    Language target = Language::En;      // the language to translate into
    Language source = Language::Auto;    // the spoken language, or Auto
    // Credentials the account issued were refused: fetch new ones rather than reuse them.
    bool fresh_credentials = false;

    friend bool operator==(const ProviderSessionConfig&, const ProviderSessionConfig&) = default;
};

}  // namespace qx::providers
