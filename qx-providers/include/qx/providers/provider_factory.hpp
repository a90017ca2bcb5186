#pragma once

// Builds the provider objects and chooses, for one direction of a session, the ordered
// list of providers to use: the first is used, the others are fallbacks.
//
// The candidate order comes from the region and what is configured:
//   - region china:                                          qwen, seed
//   - region auto, seed configured, neither openai nor gemini: qwen, seed
//   - the "me" direction with voice cloning or a glossary:   qwen, openai, gemini
//   - otherwise:                                             openai, gemini, qwen
// Unconfigured kinds are dropped, each remaining one is built from a fresh read of its
// credentials; a failed build or an unserved language pair skips it silently. When no
// kind at all is configured and the mock is allowed, the list is the mock alone.
//
//     ProviderFactory factory(credential_store, net, /*mock_allowed=*/false);
//     auto them = factory.select_provider(settings.region, Channel::Them, Language::Auto,
//                                         Language::Zh, false, false);
//     if (them.empty()) { /* "no provider configured for this language pair" */ }

#include <expected>
#include <memory>
#include <vector>

#include "qx/model/channel.hpp"
#include "qx/model/language.hpp"
#include "qx/model/provider_kind.hpp"
#include "qx/model/region.hpp"
#include "qx/providers/credential_store.hpp"
#include "qx/providers/net_config.hpp"
#include "qx/providers/provider.hpp"
#include "qx/providers/provider_credentials.hpp"
#include "qx/providers/provider_error.hpp"

namespace qx::providers {

// Whether the credentials are complete for the kind: openai and gemini need "apiKey";
// qwen "apiKey" or "managed"; seed "apiKey", or "appId" with "accessToken"; the mock
// nothing. Presence is enough; values are not examined.
[[nodiscard]] bool has_credentials(ProviderKind kind, const ProviderCredentials& credentials);

// Builds one provider from its kind's credentials and a copy of the network options,
// without any network access. OpenAI and Gemini take them as they are; Qwen and seed
// check "baseUrl" (and Qwen its region and transport) and fail with Unsupported; the
// mock ignores them and speaks every 4 s of audio.
[[nodiscard]] std::expected<std::shared_ptr<Provider>, ProviderError> build_provider(
    ProviderKind kind, ProviderCredentials credentials, const NetConfig& net);

class ProviderFactory {
public:
    // `credentials` must not be null; `mock_allowed` is the engine's mock switch.
    ProviderFactory(std::shared_ptr<const CredentialStore> credentials, NetConfig net, bool mock_allowed);

    // The kinds openai, gemini, qwen, seed, in this order, whose credentials are
    // complete (one read of the store per kind). Never the mock.
    [[nodiscard]] std::vector<ProviderKind> configured_kinds() const;

    // The ordered providers for one direction. `source` may be Language::Auto. The two
    // flags count only for Channel::Me: voice cloning wanted (enabled with consent) and a
    // glossary present for that direction. Never fails; the worst result is empty.
    // Reads the store several times and holds no lock of the caller's.
    [[nodiscard]] std::vector<std::shared_ptr<Provider>> select_provider(Region region, Channel channel,
                                                                         Language source, Language target,
                                                                         bool voice_clone_wanted,
                                                                         bool glossary_present) const;

private:
    std::shared_ptr<const CredentialStore> credentials_;  // never null
    NetConfig net_;                                       // copied into every provider built
    bool mock_allowed_;                                   // the mock may stand in when nothing is configured
};

}  // namespace qx::providers
