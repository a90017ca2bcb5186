#pragma once

// The Qwen live-translation provider as the factory builds it. It holds no connection:
// each `connect` opens its own session. What outlives a connection is the shared
// TransportState, which the provider's sessions use to move between the WebSocket and
// the vendor's real-time audio SDK.
//
//     auto p = QwenProvider::build(creds, net);          // checks baseUrl, region, transport
//     if (!p) return p.error();                           // Unsupported with the reason
//     (*p)->endpoint().url;                               // "wss://.../api-ws/v1/realtime"
//     (*p)->capabilities().session_lifetime;              // 600 s, 3600 s when dedicated or managed

#include <array>
#include <expected>
#include <memory>
#include <string>

#include "qx/model/language.hpp"
#include "qx/providers/net_config.hpp"
#include "qx/providers/provider.hpp"
#include "qx/providers/provider_credentials.hpp"
#include "qx/providers/qwen/endpoint.hpp"
#include "qx/providers/qwen/managed_reuse.hpp"
#include "qx/providers/qwen/qwen_transport.hpp"
#include "qx/providers/qwen/transport_state.hpp"

namespace qx::providers::qwen {

// The target languages for which translated speech may be requested.
inline constexpr std::array<Language, 29> kQwenSpeechTargets = {
    Language::Zh, Language::En, Language::Ar, Language::De, Language::Fr, Language::Es,
    Language::Pt, Language::Id, Language::It, Language::Ko, Language::Ru, Language::Th,
    Language::Vi, Language::Ja, Language::Tr, Language::Hi, Language::Ms, Language::Nl,
    Language::Ur, Language::Nb, Language::Sv, Language::Da, Language::He, Language::Fi,
    Language::Pl, Language::Is, Language::Cs, Language::Fil, Language::Fa,
};
// The further target languages, served with text only.
inline constexpr std::array<Language, 31> kQwenTextTargets = {
    Language::Yue, Language::El, Language::Af, Language::Ast, Language::Be, Language::Bg,
    Language::Bn,  Language::Bs, Language::Ca, Language::Ceb, Language::Et, Language::Gl,
    Language::Gu,  Language::Hr, Language::Hu, Language::Jv,  Language::Kk, Language::Kn,
    Language::Ky,  Language::Lv, Language::Mk, Language::Ml,  Language::Mr, Language::Pa,
    Language::Ro,  Language::Sk, Language::Sl, Language::Sw,  Language::Tg, Language::Az,
    Language::Uk,
};

// Whether translated speech may be requested into this language.
[[nodiscard]] bool is_qwen_speech_target(Language lang) noexcept;
// Whether the language is in either table.
[[nodiscard]] bool is_qwen_language(Language lang) noexcept;

class QwenProvider final : public Provider, public std::enable_shared_from_this<QwenProvider> {
public:
    // Builds the provider from the Qwen credentials and a copy of the network options:
    // the endpoint (endpoint_from_credentials), then the transport
    // (transport_from_credentials), then a fresh TransportState. The first failure is
    // returned (Unsupported) and no provider exists. Nothing is logged.
    [[nodiscard]] static std::expected<std::shared_ptr<QwenProvider>, ProviderError> build(
        ProviderCredentials credentials, NetConfig net);

    QwenProvider(ProviderCredentials credentials, NetConfig net, Endpoint endpoint, QwenTransport transport,
                 std::shared_ptr<TransportState> state)
        : credentials_(std::move(credentials)),
          net_(std::move(net)),
          endpoint_(std::move(endpoint)),
          transport_(transport),
          state_(std::move(state)) {}

    // "QwenProvider { credentials: ..., net: ..., endpoint: Endpoint { ... }, transport: Auto,
    // state: TransportState { ... } }": key names only, no password of any URL.
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] ProviderKind kind() const override { return ProviderKind::Qwen; }
    // 16000 Hz in, 24000 Hz out, translated speech, continuous audio; sessions live
    // 3600 s on a dedicated endpoint or with account-managed credentials, else 600 s.
    [[nodiscard]] ProviderCapabilities capabilities() const override;
    // Any target of the two tables; a source that is auto, or in the tables and not the target.
    [[nodiscard]] bool supports_languages(Language source, Language target) const override;
    // With the "managed" credential.
    [[nodiscard]] bool managed_credentials() const override { return credentials_.contains("managed"); }
    // Opens a session over the WebSocket or the SDK transport (start_qwen_session,
    // qwen_session_start.hpp).
    boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> connect(
        ProviderSessionConfig config) const override;

    [[nodiscard]] const ProviderCredentials& credentials() const { return credentials_; }
    [[nodiscard]] const NetConfig& net() const { return net_; }
    [[nodiscard]] const Endpoint& endpoint() const { return endpoint_; }
    [[nodiscard]] QwenTransport transport() const { return transport_; }
    // Shared with the sessions; the only part of the provider that changes.
    [[nodiscard]] const std::shared_ptr<TransportState>& state() const { return state_; }
    // The account's credentials its sessions fetched, for their reconnects.
    [[nodiscard]] ManagedReuse& managed_reuse() const { return *managed_reuse_; }

private:
    ProviderCredentials credentials_;        // apiKey or managed; baseUrl, region, workspaceId, ...
    NetConfig net_;                          // proxy, SDK connector, account broker
    Endpoint endpoint_;                      // where sessions connect
    QwenTransport transport_;                // the transport chosen in the credentials
    std::shared_ptr<TransportState> state_;  // never null
    std::shared_ptr<ManagedReuse> managed_reuse_ = std::make_shared<ManagedReuse>();
};

}  // namespace qx::providers::qwen
