/*
 * Works out which Qwen URL to connect to from the stored credentials. A baseUrl wins and is kept
 * as given; otherwise the region picks the host, and a workspaceId replaces the shared host with a
 * dedicated one that also gets a credentials URL. An explicit aoqCredentialsUrl is applied last
 * and so overrides whichever branch ran. Endpoint::debug prints the result after passing its URLs
 * through redact_url_password.
 */
#include "qx/providers/qwen/endpoint.hpp"

#include <fmt/format.h>

#include "provider_text.hpp"
#include "qx/providers/net_config.hpp"

namespace qx::providers::qwen {
namespace {

struct Region {
    std::string_view id;    // e.g. "cn-beijing"
    std::string_view host;  // the public realtime host
};

// The words are compared in lower case, so the caller lowers its text first.
std::expected<Region, ProviderError> region_from_word(const std::string& word) {
    if (word == "cn" || word == "beijing" || word == "cn-beijing") return Region{"cn-beijing", kMainlandHost};
    if (word == "sg" || word == "intl" || word == "singapore" || word == "ap-southeast-1") {
        return Region{"ap-southeast-1", kInternationalHost};
    }
    return std::unexpected(ProviderError{ProviderError::Kind::Unsupported,
                                         fmt::format("unknown DashScope region {} (use cn or intl)", word)});
}

}  // namespace

std::string Endpoint::debug() const {
    const std::string aoq = aoq_credentials
                                ? fmt::format("Some({})", detail::debug_quoted(redact_url_password(*aoq_credentials)))
                                : std::string("None");
    return fmt::format("Endpoint {{ url: {}, dedicated: {}, aoq_credentials: {} }}",
                       detail::debug_quoted(redact_url_password(url)), dedicated, aoq);
}

std::expected<Endpoint, ProviderError> endpoint_from_credentials(const ProviderCredentials& credentials) {
    Endpoint endpoint;
    if (auto base = credentials.get("baseUrl")) {
        // A URL of the user's own: kept as given; region and workspace are not read.
        auto host = detail::check_ws_base_url(*base, "qwen");
        if (!host) return std::unexpected(host.error());
        // The leading dot makes the match fall on a label boundary, and the size test asks for
        // something before it: "a." plus the domain is dedicated, the bare domain is not.
        const std::string suffix = fmt::format(".{}", kWorkspaceDomain);
        endpoint.url = std::string(*base);
        endpoint.dedicated = host->size() > suffix.size() && host->ends_with(suffix);
    } else {
        // No region means cn, and "SG" is lowered to sg, which gives ap-southeast-1. An unknown
        // word is an error even when a workspaceId is set.
        const std::string word = detail::ascii_lower(credentials.get("region").value_or("cn"));
        auto region = region_from_word(word);
        if (!region) return std::unexpected(region.error());
        if (auto workspace = credentials.get("workspaceId")) {
            // The workspace's dedicated host: <workspace>.<region id>.<workspace domain>.
            const std::string host = fmt::format("{}.{}.{}", *workspace, region->id, kWorkspaceDomain);
            endpoint.url = fmt::format("wss://{}{}", host, kRealtimePath);
            endpoint.aoq_credentials = fmt::format("https://{}{}?model={}", host, kAoqCredentialsPath, kDefaultModel);
            endpoint.dedicated = true;
        } else {
            // The shared host gets no credentials URL of its own; aoqCredentialsUrl can still
            // supply one.
            endpoint.url = fmt::format("wss://{}{}", region->host, kRealtimePath);
        }
    }
    if (auto aoq = credentials.get("aoqCredentialsUrl")) endpoint.aoq_credentials = std::string(*aoq);
    return endpoint;
}

}  // namespace qx::providers::qwen
