#pragma once

// The OpenAI realtime translation provider as the factory builds it: the user's OpenAI
// credentials ("apiKey", optionally "baseUrl") and the engine's network options. The
// object is immutable; the base URL is checked only when a session connects.
//
//     auto p = std::make_shared<OpenAiProvider>(creds, net);
//     p->supports_languages(Language::Auto, Language::De);  // true
//     p->debug();  // "OpenAiProvider { credentials: ProviderCredentials { fields: [\"apiKey\"] }, net: ... }"

#include <memory>
#include <string>

#include "qx/providers/net_config.hpp"
#include "qx/providers/provider.hpp"
#include "qx/providers/provider_credentials.hpp"

namespace qx::providers::openai {

class OpenAiProvider final : public Provider, public std::enable_shared_from_this<OpenAiProvider> {
public:
    OpenAiProvider(ProviderCredentials credentials, NetConfig net)
        : credentials_(std::move(credentials)), net_(std::move(net)) {}

    // "OpenAiProvider { credentials: ..., net: ... }": key names only, the proxy password hidden.
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] ProviderKind kind() const override { return ProviderKind::OpenAi; }
    // 3600 s sessions, 24000 Hz in and out, translated speech, continuous audio.
    [[nodiscard]] ProviderCapabilities capabilities() const override;
    // The target must be one of zh, en, ja, ko, es, fr, de, pt, ru, vi, id, it, hi; a
    // fixed source must be neither yue nor the target.
    [[nodiscard]] bool supports_languages(Language source, Language target) const override;
    // Opens a session (connect_openai_session, openai_connect.hpp). The provider must be
    // held by a shared_ptr.
    boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> connect(
        ProviderSessionConfig config) const override;

    [[nodiscard]] const ProviderCredentials& credentials() const { return credentials_; }
    [[nodiscard]] const NetConfig& net() const { return net_; }

private:
    ProviderCredentials credentials_;  // keys read: apiKey, baseUrl
    NetConfig net_;                    // only https_proxy is used
};

}  // namespace qx::providers::openai
