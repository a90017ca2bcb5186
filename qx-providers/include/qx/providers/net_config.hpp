#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace qx::providers {

class AoqConnector;
class ManagedCredentials;

// The network options every provider gets a copy of.
struct NetConfig {
    // URL of an HTTP CONNECT proxy for provider connections.
    std::optional<std::string> https_proxy;
    // Connector to the vendor's real-time audio SDK; present only when it was loaded.
    std::shared_ptr<AoqConnector> aoq;
    // The account's broker of server-issued provider credentials.
    std::shared_ptr<ManagedCredentials> managed;

    // "NetConfig { https_proxy: Some(\"http://proxy:3128\"), aoq: None, managed: Some(..) }":
    // the proxy's user name and password are left out.
    [[nodiscard]] std::string debug() const;
};

// A URL with the password of its user information replaced by "<redacted>"
// ("http://u:pw@host" -> "http://u:<redacted>@host"); other URLs are returned as they are.
[[nodiscard]] std::string redact_url_password(std::string_view url);

}  // namespace qx::providers

template <>
struct fmt::formatter<qx::providers::NetConfig> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const qx::providers::NetConfig& c, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(c.debug(), ctx);
    }
};
