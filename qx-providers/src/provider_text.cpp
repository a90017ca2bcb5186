/*
 * Lowers ASCII letters, quotes text for debug output and checks WebSocket base URLs; the URL check
 * lowers both scheme and host, so callers can compare the host as plain text.
 */
#include "provider_text.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace qx::providers::detail {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // Other characters, line breaks included, pass through unescaped.
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::expected<std::string, ProviderError> check_ws_base_url(std::string_view url, std::string_view provider) {
    const auto invalid = [&] {
        return std::unexpected(
            ProviderError{ProviderError::Kind::Unsupported, fmt::format("{} baseUrl is not a valid URL", provider)});
    };
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return invalid();
    const std::string scheme = ascii_lower(parsed->scheme());
    if (scheme != "ws" && scheme != "wss") {
        return std::unexpected(ProviderError{ProviderError::Kind::Unsupported,
                                             fmt::format("{} baseUrl must be ws:// or wss://", provider)});
    }
    // A WebSocket URL without a host names nothing to connect to.
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return invalid();
    return ascii_lower(parsed->encoded_host());
}

}  // namespace qx::providers::detail
