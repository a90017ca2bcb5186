#pragma once

// Opening one Volcengine session: what SeedProvider::connect awaits.
//
//   1. the language pair, the mode ("s2t", or "s2s" with a voice) and the request's
//      language codes (seed_request_plan);
//   2. the upgrade headers from the credentials (seed_headers) and a new connect id;
//   3. the connect (10 s), the StartSession request and the wait for SessionStarted
//      (10 s from the request), then the session task (seed_session.hpp).
//
//     auto session = co_await open_seed_session(provider, std::move(config));
//     if (!session) return session.error();   // Unsupported, NotConfigured, Auth, ...
//     session->events;                        // Opened{session id}, warnings, then the session's events
//
// Dropping the operation at any wait abandons the attempt: the socket is released and
// nothing reaches the engine. A failure after the socket opened is logged ("session
// start failed") and the socket closed within 300 ms.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/net/connect_qwen_websocket.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/providers/provider_credentials.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/provider_session_config.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::providers::seed {

class SeedProvider;

// The service's stock voices; the first is the default.
inline constexpr std::array<std::string_view, 2> kStockVoices = {"zh_female_vv_uranus_bigtts",
                                                                 "zh_male_jingqiangkanye_emo_mars_bigtts"};
// The resource the upgrade asks for.
inline constexpr std::string_view kResourceId = "volc.service_type.10053";

// What the StartSession request asks for, and the warnings to deliver once open.
struct SeedRequestPlan {
    std::string mode;             // "s2t" or "s2s"
    std::string source_language;  // "zhen" for a detected source, "yue-CN" for yue
    std::string target_language;  // "zhen" for a detected source
    std::string voice;            // empty: none (text), or the speaker's own voice cloned
    std::int32_t speech_option = 0;  // 20: speech for the "them" channel
    bool auto_detect = false;
    std::vector<std::string> warnings;

    friend bool operator==(const SeedRequestPlan&, const SeedRequestPlan&) = default;
};

// Checks the language pair and the voice. Failures are Unsupported: "seed cannot
// translate {} into {} (...)", "seed voice {} is not a stock voice ({})" and "seed speaks
// {} only with live voice cloning of the input; ...".
[[nodiscard]] std::expected<SeedRequestPlan, ProviderError> seed_request_plan(const ProviderSessionConfig& config);

// The upgrade headers: "x-api-key" with apiKey, else the app id (twice, as id and key)
// and accessToken (NotConfigured "appId" / "accessToken" when missing); then the
// resource id and the connect id.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, ProviderError> seed_headers(
    const ProviderCredentials& credentials, std::string_view connect_id);

// A failed connect as the provider reports it: 401/403 Auth, 429 RateLimited, 5xx
// Network, other statuses Auth when the body speaks of credentials and Protocol
// otherwise; Network as is; Setting Unsupported.
[[nodiscard]] ProviderError seed_connect_failure_error(const net::ConnectFailure& failure);

// The log id of an upgrade response: its "x-tt-logid" header when made only of visible
// ASCII and tabs, else empty.
[[nodiscard]] std::string seed_log_id(const net::UpgradeResponse& response);

// What the opening runs on; production uses the defaults.
struct SeedOpenOptions {
    // The clock of every limit and of the session task; nullptr: the steady clock.
    rt::RuntimeClock* clock = nullptr;
    // The TLS configuration; absent: the process's.
    std::optional<net::TlsClientConfig::Result> tls;
};

// Opens a session of this provider; the session task runs on the caller's executor.
[[nodiscard]] boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> open_seed_session(
    std::shared_ptr<const SeedProvider> provider, ProviderSessionConfig config, SeedOpenOptions options = {});

}  // namespace qx::providers::seed
