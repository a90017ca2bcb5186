#pragma once

// The Volcengine simultaneous-interpretation provider (kind "seed") as the factory
// builds it: the user's credentials ("apiKey", or "appId" with "accessToken"), the
// engine's network options and the WebSocket URL its sessions connect to.
//
//     auto p = SeedProvider::build(creds, net);   // checks "baseUrl" when present
//     (*p)->url();                                 // "wss://<service host>/api/v4/ast/v2/translate"
//     (*p)->supports_languages(Language::Auto, Language::En);  // true: auto only for zh/en

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qx/providers/net_config.hpp"
#include "qx/providers/provider.hpp"
#include "qx/providers/provider_credentials.hpp"

namespace qx::providers::seed {

// The service's default endpoint (its host is a deployment constant held here).
inline constexpr std::string_view kDefaultHost = "openspeech.bytedance.com";
inline constexpr std::string_view kTranslatePath = "/api/v4/ast/v2/translate";

class SeedProvider final : public Provider, public std::enable_shared_from_this<SeedProvider> {
public:
    // Builds the provider: `url` is "baseUrl" when present (checked: a URL with the
    // scheme ws or wss, kept as given; else Unsupported "seed baseUrl is not a valid
    // URL" or "seed baseUrl must be ws:// or wss://"), otherwise the default endpoint.
    [[nodiscard]] static std::expected<std::shared_ptr<SeedProvider>, ProviderError> build(
        ProviderCredentials credentials, NetConfig net);

    SeedProvider(ProviderCredentials credentials, NetConfig net, std::string url)
        : credentials_(std::move(credentials)), net_(std::move(net)), url_(std::move(url)) {}

    // "SeedProvider { credentials: ..., net: ..., url: \"wss://...\" }": key names only,
    // no password of any URL.
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] ProviderKind kind() const override { return ProviderKind::Seed; }
    // Unlimited sessions, 16000 Hz in, 24000 Hz out, translated speech, continuous audio.
    [[nodiscard]] ProviderCapabilities capabilities() const override;
    // Never into yue; an auto source only into zh or en; otherwise source and target
    // differ and one of them is zh or en.
    [[nodiscard]] bool supports_languages(Language source, Language target) const override;
    // The same rule, for the opening.
    [[nodiscard]] static bool serves(Language source, Language target);
    // Opens a session (seed_open.hpp); nothing happens before it is awaited.
    boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> connect(
        ProviderSessionConfig config) const override;

    [[nodiscard]] const ProviderCredentials& credentials() const { return credentials_; }
    [[nodiscard]] const NetConfig& net() const { return net_; }
    [[nodiscard]] const std::string& url() const { return url_; }

private:
    ProviderCredentials credentials_;  // apiKey, or appId and accessToken
    NetConfig net_;                    // only https_proxy is used
    std::string url_;                  // the WebSocket endpoint
};

}  // namespace qx::providers::seed
