#include "qx/providers/net_config.hpp"

#include <optional>

#include <fmt/format.h>

#include "qx/providers/managed_credentials.hpp"

namespace qx::providers {

namespace {

// Where a URL's user information lies: url[start, at), with the password after `colon`
// (npos: a user name only).
struct UserInfo {
    std::size_t start;
    std::size_t at;
    std::size_t colon;
};

// The user information starts after "scheme://" (or at the start without a scheme)
// and ends at the last '@' before the host, as URL parsers find it: a password may
// hold '#', '/', '?' or '@' unescaped. An '@' after a '/', '?' or '#' that no ':'
// precedes lies in the path, query or fragment instead, and there is no user
// information.
std::optional<UserInfo> find_user_info(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::nullopt;
    const auto info = url.substr(start, at - start);
    const auto colon = info.find(':');
    const auto delimiter = info.find_first_of("/?#");
    if (delimiter != std::string_view::npos && (colon == std::string_view::npos || colon > delimiter)) {
        return std::nullopt;
    }
    return UserInfo{start, at, colon == std::string_view::npos ? colon : start + colon};
}

// The URL without its user information ("http://u:pw@host" -> "http://host").
std::string without_user_info(std::string_view url) {
    const auto info = find_user_info(url);
    if (!info) return std::string(url);
    std::string out(url.substr(0, info->start));
    out += url.substr(info->at + 1);
    return out;
}

}  // namespace

std::string redact_url_password(std::string_view url) {
    const auto info = find_user_info(url);
    if (!info || info->colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, info->colon + 1));
    out += "<redacted>";
    out += url.substr(info->at);
    return out;
}

std::string NetConfig::debug() const {
    const std::string proxy =
        https_proxy ? fmt::format("Some(\"{}\")", without_user_info(*https_proxy)) : std::string("None");
    const std::string aoq_text = aoq ? "Some(AoqConnector)" : "None";
    const std::string managed_text = managed ? fmt::format("Some({})", managed->debug()) : std::string("None");
    return fmt::format("NetConfig {{ https_proxy: {}, aoq: {}, managed: {} }}", proxy, aoq_text, managed_text);
}

}  // namespace qx::providers
