#include "qx/providers/net_config.hpp"

#include <fmt/format.h>

#include "qx/providers/managed_credentials.hpp"

namespace qx::providers {

std::string redact_url_password(std::string_view url) {
    // The authority starts after "scheme://" (or at the start without a scheme) and
    // ends at the first '/', '?' or '#'; its user information is what precedes the
    // last '@' in it.
    const auto scheme_end = url.find("://");
    const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const auto authority = url.substr(authority_start, authority_end - authority_start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority_start + colon + 1));
    out += "<redacted>";
    out += url.substr(authority_start + at);
    return out;
}

std::string NetConfig::debug() const {
    const std::string proxy =
        https_proxy ? fmt::format("Some(\"{}\")", redact_url_password(*https_proxy)) : std::string("None");
    const std::string aoq_text = aoq ? "Some(AoqConnector)" : "None";
    const std::string managed_text = managed ? fmt::format("Some({})", managed->debug()) : std::string("None");
    return fmt::format("NetConfig {{ https_proxy: {}, aoq: {}, managed: {} }}", proxy, aoq_text, managed_text);
}

}  // namespace qx::providers
