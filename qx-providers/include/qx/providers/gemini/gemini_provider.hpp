#pragma once

// The Gemini live-translation provider as the factory builds it: the user's Gemini
// credentials ("apiKey", optionally "baseUrl", the complete endpoint URL) and the
// engine's network options. The object is immutable.
//
//     auto p = std::make_shared<GeminiProvider>(creds, net);
//     p->supports_languages(Language::Auto, Language::Yue);  // false: no Cantonese

#include <memory>
#include <string>

#include "qx/providers/net_config.hpp"
#include "qx/providers/provider.hpp"
#include "qx/providers/provider_credentials.hpp"

namespace qx::providers::gemini {

class GeminiProvider final : public Provider, public std::enable_shared_from_this<GeminiProvider> {
public:
    GeminiProvider(ProviderCredentials credentials, NetConfig net)
        : credentials_(std::move(credentials)), net_(std::move(net)) {}

    // "GeminiProvider { credentials: ..., net: ... }": key names only, the proxy password hidden.
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] ProviderKind kind() const override { return ProviderKind::Gemini; }
    // Unlimited sessions, 16000 Hz in, 24000 Hz out, translated speech, audio only when captured.
    [[nodiscard]] ProviderCapabilities capabilities() const override;
    // Any target but yue; a fixed source must be neither yue nor the target.
    [[nodiscard]] bool supports_languages(Language source, Language target) const override;
    // Opens a session (gemini_connect.hpp): the extended setup, once the minimal one.
    boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> connect(
        ProviderSessionConfig config) const override;

    [[nodiscard]] const ProviderCredentials& credentials() const { return credentials_; }
    [[nodiscard]] const NetConfig& net() const { return net_; }

private:
    ProviderCredentials credentials_;  // keys read: apiKey, baseUrl
    NetConfig net_;                    // only https_proxy is used
};

}  // namespace qx::providers::gemini
