/*
 * Asks a credentials endpoint over HTTP for connection data and turns the reply into an
 * AoqConnectRequest. request_aoq_credentials sends the POST; an ok reply goes to
 * read_aoq_credentials, and another reply becomes a ProviderError chosen by its status. Reading
 * gathers failures in one reader, checks it before returning, and insists on at least one relay.
 */
#include "qx/providers/qwen/aoq_credentials.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/json_positioned.hpp"
#include "qx/net/http_client.hpp"
#include "qx/unicode.hpp"

namespace qx::providers::qwen {

namespace {

using Kind = ProviderError::Kind;
using Reader = qx::json::PositionedReader;

ProviderError unreadable(std::string_view why) {
    return ProviderError{Kind::Protocol, fmt::format("qwen aoq credentials: {}", why)};
}

// The first `limit` characters of a body, read as UTF-8 with invalid bytes replaced.
std::string quote(std::string_view body, std::size_t limit) {
    // Replacing invalid bytes first lets next_scalar step over whole characters, so the cut falls
    // between two of them: "é!" with a limit of 1 gives "é", 2 bytes.
    const std::string text = unicode::to_well_formed(body);
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) (void)unicode::next_scalar(text, pos);
    return text.substr(0, pos);
}

}  // namespace

std::expected<AoqConnectRequest, ProviderError> read_aoq_credentials(std::string_view text) {
    auto doc = qx::json::PositionedDocument::parse(text);
    if (!doc) return std::unexpected(unreadable(doc.error()));
    Reader r(*doc, "struct CredentialResponse");
    AoqConnectRequest request;
    request.token = r.get<std::string>("aoqTokenForClient");
    request.sid = r.get<std::string>("sid");
    // The token and sid are required; a missing fingerprint or workspace hash just becomes an
    // empty string.
    request.cert_fingerprint = r.opt<std::string>("clientRelayCertFingerprint").value_or(std::string());
    if (auto extra = r.opt_record("extraInfo", "struct ExtraInfo")) {
        request.workspace_id_hash = extra->opt<std::string>("workspaceIdHash").value_or(std::string());
    }
    // A failure in an earlier field skips the relays, as the request will be rejected anyway.
    if (const nlohmann::json* relays = r.opt_field("clientRelayEndpoints"); relays != nullptr && r.ok()) {
        if (!relays->is_array()) {
            r.fail_value("clientRelayEndpoints", "invalid type, expected a sequence");
        } else {
            // The element reader is built on `r`, and both this loop and the check after it ask
            // `r` alone, so one bad relay ends the loop and rejects the whole reply.
            for (std::size_t i = 0; i < relays->size() && r.ok(); ++i) {
                Reader relay(r, (*relays)[i], doc->element_end(*relays, i), "struct RelayJson");
                AoqRelay out;
                out.endpoint = relay.get<std::string>("endpoint");
                out.port = relay.get<std::int32_t>("port");
                out.tcp_port = relay.opt<std::int32_t>("tcpPort").value_or(0);
                // Without a route_index the place in the array counts: the third relay gets 2. A
                // missing tcpPort is stored as 0.
                out.route_index = relay.opt<std::int32_t>("route_index").value_or(static_cast<std::int32_t>(i));
                request.relays.push_back(std::move(out));
            }
        }
    }
    if (auto e = r.error()) return std::unexpected(unreadable(*e));
    // A reply without clientRelayEndpoints passes the reader, so this check catches it together
    // with an empty array.
    if (request.relays.empty()) {
        return std::unexpected(ProviderError{Kind::Protocol, "qwen aoq credentials have no relay endpoints"});
    }
    request.playback_sample_rate = kAoqPlaybackRate;
    return request;
}

// The parameters are taken by value so that they live in the coroutine frame while the reply is
// awaited.
boost::asio::awaitable<std::expected<AoqConnectRequest, ProviderError>> request_aoq_credentials(
    std::string url, Secret api_key, std::optional<std::string> https_proxy, AoqCredentialsOptions options) {
    // A client of its own: certificate checks, 10 s for the whole request, and the
    // proxy setting every other request of the application honours.
    auto client = net::HttpClient::build({.proxy = std::move(https_proxy),
                                          .timeout = kAoqCredentialsLimit,
                                          .clock = options.clock,
                                          .tls = std::move(options.tls)});
    if (!client) {
        co_return std::unexpected(ProviderError{Kind::Network, fmt::format("qwen aoq http client: {}", client.error().message)});
    }

    auto request = net::HttpRequest::post(std::move(url));
    request.bearer(api_key)
        .header("x-dashscope-rtc-transport", "moq")
        .body("{}", "application/json")
        .timeout(kAoqCredentialsLimit);
    auto reply = co_await client->send(std::move(request));
    if (!reply) {
        co_return std::unexpected(ProviderError{Kind::Network, fmt::format("qwen aoq credentials: {}", reply.error().message)});
    }
    if (reply->ok()) co_return read_aoq_credentials(reply->body);

    // The reply body goes into the messages below, so it is first cut to kAoqReplyQuote
    // characters.
    const std::string text = quote(reply->body, kAoqReplyQuote);
    const std::uint16_t status = reply->status;
    if (status == 401 || status == 403) {
        co_return std::unexpected(ProviderError{Kind::Auth, fmt::format("qwen rejected the API key: {}", text)});
    }
    if (status == 429) co_return std::unexpected(ProviderError{Kind::RateLimited, text});
    // A status from 500 up counts as Network and the rest as Protocol: 503 is Network, 404 is
    // Protocol.
    co_return std::unexpected(
        ProviderError{status >= 500 ? Kind::Network : Kind::Protocol, fmt::format("qwen aoq http {}: {}", status, text)});
}

}  // namespace qx::providers::qwen
