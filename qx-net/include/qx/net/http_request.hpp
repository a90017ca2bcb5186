#pragma once

// One HTTP request for HttpClient: method, URL (http or https), header fields, body,
// and the optional per-request settings. Built fluently; a header that cannot be sent
// is remembered and makes the send fail with `invalid_request` before anything goes
// out.
//
//     auto req = qx::net::HttpRequest::post(site + "/api/meetings")
//                    .bearer(token)                       // Authorization: Bearer ...
//                    .json(body)                          // qx::json::dump, application/json
//                    .timeout(std::chrono::seconds(15));
//
// A request holds secrets (a token in a header, a key in the query): it has no printed
// form, and the client never logs it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/rt/runtime_clock.hpp"
#include "qx/secret.hpp"

namespace qx::net {

class HttpRequest {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // A request with any method token ("GET", "PUT", "PATCH", ...).
    HttpRequest(std::string method, std::string url);
    [[nodiscard]] static HttpRequest get(std::string url) { return {"GET", std::move(url)}; }
    [[nodiscard]] static HttpRequest post(std::string url) { return {"POST", std::move(url)}; }

    // Sets a header field, replacing those of the same name (ASCII case-blind). A name
    // that is not an HTTP token, or a value with a control character, makes the request
    // invalid.
    HttpRequest& header(std::string_view name, std::string_view value);
    // Authorization: "Bearer {token}".
    HttpRequest& bearer(const Secret& token);
    // The body as it is, with this Content-Type (none when empty).
    HttpRequest& body(std::string bytes, std::string_view content_type = {});
    // The body as compact JSON by the project's rules, Content-Type application/json.
    HttpRequest& json(const nlohmann::json& value);
    HttpRequest& json(const nlohmann::ordered_json& value);
    // The deadline of the whole request (connect, send, the reply to its last byte, every
    // redirect); the client's default when not set.
    HttpRequest& timeout(rt::Duration limit);
    // The largest reply body send() keeps in memory, in bytes (a longer one fails as
    // too_large); the client's limit when not set.
    HttpRequest& max_body_bytes(std::uint64_t limit);
    // Follows up to `max` redirects (301, 302, 303, 307, 308 with a Location); none by
    // default, so a redirect is returned as the response.
    HttpRequest& follow_redirects(unsigned max);

    [[nodiscard]] const std::string& method() const { return method_; }
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] const Headers& headers() const { return headers_; }
    [[nodiscard]] const std::string& body() const { return body_; }
    [[nodiscard]] const std::optional<rt::Duration>& timeout() const { return timeout_; }
    [[nodiscard]] unsigned max_redirects() const { return max_redirects_; }
    [[nodiscard]] const std::optional<std::uint64_t>& max_body_bytes() const { return max_body_bytes_; }
    // Why the request cannot be sent (no header value in it); nullopt when it can.
    [[nodiscard]] const std::optional<std::string>& problem() const { return problem_; }

    // The value of a header set on the request (case-blind), nullopt when absent.
    [[nodiscard]] std::optional<std::string_view> header_value(std::string_view name) const;
    // Removes the header fields of this name.
    void remove_header(std::string_view name);
    // Turns the request into a body-less GET (a redirect that says so).
    void become_get();
    void set_url(std::string url) { url_ = std::move(url); }

private:
    std::string method_;
    std::string url_;
    Headers headers_;
    std::string body_;
    std::optional<rt::Duration> timeout_;
    unsigned max_redirects_ = 0;
    std::optional<std::uint64_t> max_body_bytes_;
    std::optional<std::string> problem_;
};

}  // namespace qx::net
