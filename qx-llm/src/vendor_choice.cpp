/*
 * Picks the chat vendor from the region and the stored provider credentials. choose_llm_config
 * settles an order of three providers and returns the configuration of the first for which
 * candidate finds an API key, or nullopt when none has one.
 */
#include "qx/llm/vendor_choice.hpp"

#include <array>
#include <string>

#include "qx/providers/provider_factory.hpp"

namespace qx::llm {

namespace {

using providers::ProviderCredentials;

// The vendor a provider's credentials make available, with its configuration.
std::optional<LlmConfig> candidate(ProviderKind kind, const ProviderCredentials& c) {
    const auto key = c.get("apiKey");
    if (!key) return std::nullopt;
    switch (kind) {
        case ProviderKind::Qwen:
            // An absent region compares unequal to "intl", so it selects the China endpoint.
            return LlmConfig::for_vendor(c.get("region") == "intl" ? LlmVendor::DashScopeIntl : LlmVendor::DashScopeChina,
                                         Secret(std::string(*key)));
        case ProviderKind::OpenAi: {
            auto config = LlmConfig::for_vendor(LlmVendor::OpenAi, Secret(std::string(*key)));
            if (auto base = c.get("baseUrl")) config.base_url = *base;
            return config;
        }
        case ProviderKind::Gemini: return LlmConfig::for_vendor(LlmVendor::Gemini, Secret(std::string(*key)));
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<LlmConfig> choose_llm_config(Region region, const providers::CredentialStore& credentials) {
    using K = ProviderKind;
    const auto has = [&](K kind) { return providers::has_credentials(kind, credentials.credentials(kind)); };
    // Under Auto, Seed credentials mean China only while neither OpenAI nor Gemini has any. Seed
    // is in neither order below, so it can steer the choice but not be chosen.
    const bool china =
        region == Region::China || (region == Region::Auto && has(K::Seed) && !has(K::OpenAi) && !has(K::Gemini));
    const auto order = china ? std::array{K::Qwen, K::OpenAi, K::Gemini} : std::array{K::OpenAi, K::Gemini, K::Qwen};
    for (const K kind : order) {
        if (auto config = candidate(kind, credentials.credentials(kind))) return config;
    }
    return std::nullopt;
}

}  // namespace qx::llm
