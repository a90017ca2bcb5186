/*
 * Decides which providers to try for one audio direction and builds them. select_provider finds
 * the kinds that have credentials, takes a preference order from candidate_order, drops the
 * unconfigured kinds, builds the rest and keeps those that serve the language pair. The result is
 * a ranked list, best choice first, and may be empty. The mock stands in only when nothing is
 * configured and the factory allows it.
 */
#include "qx/providers/provider_factory.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "qx/log.hpp"
#include "qx/providers/gemini/gemini_provider.hpp"
#include "qx/providers/mock_provider.hpp"
#include "qx/providers/openai/openai_provider.hpp"
#include "qx/providers/qwen/qwen_provider.hpp"
#include "qx/providers/seed/seed_provider.hpp"

namespace qx::providers {
namespace {

constexpr std::string_view kLogTarget = "qx_engine::engine";

// The kinds that may be configured, in the order they are reported.
constexpr std::array<ProviderKind, 4> kConfigurableKinds = {ProviderKind::OpenAi, ProviderKind::Gemini,
                                                            ProviderKind::Qwen, ProviderKind::Seed};

bool contains(const std::vector<ProviderKind>& kinds, ProviderKind kind) {
    return std::ranges::find(kinds, kind) != kinds.end();
}

// The kinds to try for one direction, before dropping the unconfigured ones.
std::vector<ProviderKind> candidate_order(Region region, const std::vector<ProviderKind>& configured, Channel channel,
                                          bool voice_clone_wanted, bool glossary_present) {
    using K = ProviderKind;
    // China leaves out OpenAi and Gemini even when they are configured.
    if (region == Region::China) return {K::Qwen, K::Seed};
    // Auto uses the same pair when Seed is configured and neither OpenAi nor Gemini is. Seed alone
    // gives Qwen, Seed; Seed with Gemini goes on to the orders below, which do not contain Seed.
    if (region == Region::Auto && contains(configured, K::Seed) && !contains(configured, K::OpenAi) &&
        !contains(configured, K::Gemini)) {
        return {K::Qwen, K::Seed};
    }
    // On the Me channel, a wanted voice clone or a glossary moves Qwen to the front; otherwise it
    // comes last.
    if (channel == Channel::Me && (voice_clone_wanted || glossary_present)) return {K::Qwen, K::OpenAi, K::Gemini};
    return {K::OpenAi, K::Gemini, K::Qwen};
}

}  // namespace

// Tells whether the fields a kind needs are there, without building a provider. Seed takes either
// an apiKey or appId together with accessToken, so appId alone is not enough; Mock needs nothing.
bool has_credentials(ProviderKind kind, const ProviderCredentials& credentials) {
    switch (kind) {
        case ProviderKind::OpenAi:
        case ProviderKind::Gemini: return credentials.contains("apiKey");
        case ProviderKind::Qwen: return credentials.contains("apiKey") || credentials.contains("managed");
        case ProviderKind::Seed:
            return credentials.contains("apiKey") ||
                   (credentials.contains("appId") && credentials.contains("accessToken"));
        case ProviderKind::Mock: return true;
    }
    return false;
}

std::expected<std::shared_ptr<Provider>, ProviderError> build_provider(ProviderKind kind,
                                                                       ProviderCredentials credentials,
                                                                       const NetConfig& net) {
    switch (kind) {
        case ProviderKind::OpenAi: return std::make_shared<openai::OpenAiProvider>(std::move(credentials), net);
        case ProviderKind::Gemini: return std::make_shared<gemini::GeminiProvider>(std::move(credentials), net);
        // Qwen and Seed go through a build step that can fail, so its error is passed on. On
        // success the pointer is converted to the Provider base for the common return type.
        case ProviderKind::Qwen: {
            auto built = qwen::QwenProvider::build(std::move(credentials), net);
            if (!built) return std::unexpected(built.error());
            return std::shared_ptr<Provider>(std::move(*built));
        }
        case ProviderKind::Seed: {
            auto built = seed::SeedProvider::build(std::move(credentials), net);
            if (!built) return std::unexpected(built.error());
            return std::shared_ptr<Provider>(std::move(*built));
        }
        case ProviderKind::Mock: return std::make_shared<MockProvider>(std::chrono::seconds(4));
    }
    return std::unexpected(ProviderError{ProviderError::Kind::Unsupported, "unknown provider kind"});
}

ProviderFactory::ProviderFactory(std::shared_ptr<const CredentialStore> credentials, NetConfig net,
                                 bool mock_allowed)
    : credentials_(std::move(credentials)), net_(std::move(net)), mock_allowed_(mock_allowed) {
    // Tests the member because the parameter has been moved from by now. The other methods
    // dereference the store without a check and rely on this one.
    if (!credentials_) throw std::invalid_argument("ProviderFactory needs a credential store");
}

std::vector<ProviderKind> ProviderFactory::configured_kinds() const {
    std::vector<ProviderKind> kinds;
    // Mock is not in this list, so an empty result means that no real provider is configured,
    // which select_provider relies on.
    for (auto kind : kConfigurableKinds) {
        if (has_credentials(kind, credentials_->credentials(kind))) kinds.push_back(kind);
    }
    return kinds;
}

std::vector<std::shared_ptr<Provider>> ProviderFactory::select_provider(Region region, Channel channel,
                                                                        Language source, Language target,
                                                                        bool voice_clone_wanted,
                                                                        bool glossary_present) const {
    const auto configured = configured_kinds();
    std::vector<std::shared_ptr<Provider>> providers;
    for (auto kind : candidate_order(region, configured, channel, voice_clone_wanted, glossary_present)) {
        // Dropping a kind here keeps the order of the remaining ones, so the preference survives
        // into the result.
        if (!contains(configured, kind)) continue;
        // A fresh read: the credentials may have changed since they were counted.
        auto built = build_provider(kind, credentials_->credentials(kind), net_);
        // A provider that cannot be built or does not serve the pair is skipped quietly.
        if (!built || !(*built)->supports_languages(source, target)) continue;
        providers.push_back(std::move(*built));
    }
    // Both lists must be empty: with Gemini configured but unable to serve the pair, the result
    // stays empty and no mock takes its place.
    if (providers.empty() && configured.empty() && mock_allowed_) {
        log::info(kLogTarget, "no provider configured, using mock provider", {{"stream", channel_word(channel)}});
        if (auto mock = build_provider(ProviderKind::Mock, ProviderCredentials{}, net_)) {
            providers.push_back(std::move(*mock));
        }
    }
    return providers;
}

}  // namespace qx::providers
