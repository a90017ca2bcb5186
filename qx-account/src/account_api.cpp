// The product server's API client: building authorized requests and classifying
// replies.

#include <algorithm>

#include "account_inner.hpp"
#include "qx/account/account.hpp"
#include "qx/account/error_envelope.hpp"
#include "qx/account/retry_after.hpp"
#include "qx/json.hpp"
#include "qx/net/http_response.hpp"

namespace qx::account {
namespace {

// Whether a header value can be read as text: visible ASCII, space and tab only.
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

}  // namespace

std::string decode_failure(std::string_view why) { return "decode: " + server_text(why); }

std::expected<ApiReply, ApiError> classify_reply(const net::HttpResponse& response,
                                                 std::chrono::system_clock::time_point now) {
    if (response.ok()) {
        auto body = json::parse(response.body);
        if (!body) return std::unexpected(ApiError::server(response.status, decode_failure(body.error())));
        return ApiReply{response.status, std::move(*body)};
    }
    std::optional<std::chrono::nanoseconds> retry_after;
    if (const auto header = response.header("retry-after"); header && is_visible_ascii(*header)) {
        retry_after = parse_retry_after(*header, now);
    }
    std::string code = read_error_code(response.body);
    if (response.status == 401) return std::unexpected(ApiError::signed_out(code == "session_replaced"));
    return std::unexpected(ApiError::server(response.status, std::move(code), retry_after));
}

std::expected<net::HttpRequest, ApiError> Account::authorized_request(std::string method, std::string_view path,
                                                                      const nlohmann::json* body) const {
    // Without an HTTP client nothing can be sent.
    const auto& self = inner_->config;
    if (!self.client) return std::unexpected(ApiError::network(std::string(kNoHttpClient)));
    // The site's URL with the path, and the body as JSON.
    net::HttpRequest request(std::move(method), self.site + std::string(path));
    if (body != nullptr) request.json(*body);
    // The token as it is now; a request in flight keeps the one it was built with.
    if (const auto current = token()) request.bearer(*current);
    return request;
}

boost::asio::awaitable<std::expected<ApiReply, ApiError>> Account::send_json(net::HttpRequest request) const {
    const auto inner = inner_;  // the service outlives the request
    if (!inner->config.client) co_return std::unexpected(ApiError::network(std::string(kNoHttpClient)));
    auto response = co_await inner->config.client->send(std::move(request));
    if (!response) co_return std::unexpected(ApiError::network(std::move(response.error().message)));
    const std::chrono::system_clock::time_point now{std::chrono::microseconds(inner->config.clock->unix_us())};
    co_return classify_reply(*response, now);
}

boost::asio::awaitable<std::expected<ApiReply, ApiError>> Account::request_json(
    const char* method, std::string path, std::optional<nlohmann::json> body,
    std::optional<std::uint64_t> max_reply_bytes, std::optional<Secret> as) const {
    auto request = authorized_request(method, path, body ? &*body : nullptr);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (as) request->bearer(*as);
    if (max_reply_bytes) request->max_body_bytes(*max_reply_bytes);
    co_return co_await send_json(std::move(*request));
}

}  // namespace qx::account
