/*
 * Builds a request through chained setters that check names and values as they arrive. A bad
 * method or header does not throw: the first fault is kept in problem_, a refused header is left
 * out and the chain goes on. bearer(), body() and json() set their headers through header(), so
 * the same checks and the replace-by-name rule apply to them.
 */
#include "qx/net/http_request.hpp"

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/net/ws_request.hpp"
#include "text.hpp"

namespace qx::net {

namespace {

// RFC 9110 token characters: what a method or a header name may consist of.
bool is_token(std::string_view text) {
    // Without this the loop would accept an empty method or header name.
    if (text.empty()) return false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

HttpRequest::HttpRequest(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {
    if (!is_token(method_)) problem_ = "invalid method";
}

HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) {
    if (!is_token(name)) {
        if (!problem_) problem_ = "invalid header name";
        return *this;
    }
    if (!is_valid_header_value(value)) {
        // The name only: the value may be a secret.
        if (!problem_) problem_ = "invalid value for header " + std::string(name);
        return *this;
    }
    // Runs only after both checks, so a refused value leaves the earlier field in place. Setting
    // "Accept" and then "accept" leaves one field, spelled the second way.
    remove_header(name);
    headers_.emplace_back(std::string(name), std::string(value));
    return *this;
}

HttpRequest& HttpRequest::bearer(const Secret& token) { return header("Authorization", "Bearer " + token.expose()); }

HttpRequest& HttpRequest::body(std::string bytes, std::string_view content_type) {
    body_ = std::move(bytes);
    // An empty content type keeps whatever Content-Type was set before.
    if (!content_type.empty()) header("Content-Type", content_type);
    return *this;
}

HttpRequest& HttpRequest::json(const nlohmann::json& value) { return body(qx::json::dump(value), "application/json"); }

HttpRequest& HttpRequest::json(const nlohmann::ordered_json& value) {
    return body(qx::json::dump(value), "application/json");
}

HttpRequest& HttpRequest::timeout(rt::Duration limit) {
    timeout_ = limit;
    return *this;
}

HttpRequest& HttpRequest::max_body_bytes(std::uint64_t limit) {
    max_body_bytes_ = limit;
    return *this;
}

HttpRequest& HttpRequest::follow_redirects(unsigned max) {
    max_redirects_ = max;
    return *this;
}

std::optional<std::string_view> HttpRequest::header_value(std::string_view name) const {
    // The view points into headers_, so a later header change can invalidate it.
    if (const auto* v = detail::find_field(headers_, name)) return *v;
    return std::nullopt;
}

void HttpRequest::remove_header(std::string_view name) {
    const std::string key = detail::ascii_lower(name);
    std::erase_if(headers_, [&](const auto& h) { return detail::ascii_lower(h.first) == key; });
}

// Turns the request into a GET without a body. The two headers that describe the body go with it;
// the URL, the limits and the other headers stay.
void HttpRequest::become_get() {
    method_ = "GET";
    body_.clear();
    remove_header("Content-Type");
    remove_header("Content-Length");
}

}  // namespace qx::net
