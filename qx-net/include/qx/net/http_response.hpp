#pragma once

// A reply to an HttpRequest: status, header fields as received, and the body (empty
// for a download, whose body went to its file).
//
//     if (!res->ok()) return server_error(res->status, res->header("retry-after"));
//     auto doc = res->json();                 // qx::json::parse: strict, duplicate keys refused
//     if (!doc) return decode_error(doc.error());

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qx::net {

struct HttpResponse {
    std::uint16_t status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as received
    std::string body;

    // A status in 200-299.
    [[nodiscard]] bool ok() const { return status >= 200 && status <= 299; }
    // The value of the first header field of this name (ASCII case-blind); nullopt when
    // there is none.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // The values of every field of this name, in order.
    [[nodiscard]] std::vector<std::string_view> header_values(std::string_view name) const;
    // The body read as one JSON document by the project's rules (qx::json::parse).
    [[nodiscard]] std::expected<nlohmann::json, std::string> json() const;
};

}  // namespace qx::net
