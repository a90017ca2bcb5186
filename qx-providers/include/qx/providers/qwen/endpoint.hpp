#pragma once

// Where the sessions of a Qwen provider connect, worked out once from the user's Qwen
// credentials when the provider is built.
//
//     {"apiKey"}                          -> wss://<mainland host>/api-ws/v1/realtime
//     {"apiKey", "region": "intl"}        -> wss://<international host>/api-ws/v1/realtime
//     {"apiKey", "workspaceId": "ws1"}    -> wss://ws1.cn-beijing.<workspace domain>/api-ws/v1/realtime,
//                                            dedicated, with a credentials URL for the SDK
//     {"apiKey", "baseUrl": "wss://h/x"}  -> wss://h/x as given (region and workspace ignored)

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qx/providers/provider_credentials.hpp"
#include "qx/providers/provider_error.hpp"

namespace qx::providers::qwen {

// Deployment constants of the service, held in this one place.
inline constexpr std::string_view kMainlandHost = "dashscope.aliyuncs.com";            // region cn-beijing
inline constexpr std::string_view kInternationalHost = "dashscope-intl.aliyuncs.com";  // region ap-southeast-1
inline constexpr std::string_view kWorkspaceDomain = "maas.aliyuncs.com";              // dedicated workspaces
inline constexpr std::string_view kRealtimePath = "/api-ws/v1/realtime";
inline constexpr std::string_view kAoqCredentialsPath = "/api/v1/webrtc/realtime";
inline constexpr std::string_view kDefaultModel = "qwen3.8-livetranslate-flash-realtime";

struct Endpoint {
    // The WebSocket URL of the realtime endpoint (ws or wss), without the model
    // parameter that the session start adds.
    std::string url;
    // The endpoint is a dedicated workspace of the service (longer sessions).
    bool dedicated = false;
    // The HTTPS URL that issues credentials for the real-time audio SDK; none when only
    // the account can provide them.
    std::optional<std::string> aoq_credentials;

    // "Endpoint { url: \"wss://...\", dedicated: false, aoq_credentials: None }"; a
    // password in a URL's user information prints as <redacted>.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The endpoint the credentials name: from "baseUrl" when present (checked: a URL with
// the scheme ws or wss, kept as given), else from "region" (default "cn") and
// "workspaceId"; "aoqCredentialsUrl" then replaces the SDK credentials URL. Values are
// taken as they are (nothing trimmed). Failures, all Unsupported:
// "qwen baseUrl is not a valid URL", "qwen baseUrl must be ws:// or wss://",
// "unknown DashScope region {word} (use cn or intl)".
[[nodiscard]] std::expected<Endpoint, ProviderError> endpoint_from_credentials(
    const ProviderCredentials& credentials);

}  // namespace qx::providers::qwen
