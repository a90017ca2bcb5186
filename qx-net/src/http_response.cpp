/*
 * Gives access to a response's headers, by name without regard to ASCII case and as views into the
 * response itself, and parses its body as JSON on request.
 */
#include "qx/net/http_response.hpp"

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "text.hpp"

namespace qx::net {

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    if (const auto* v = detail::find_field(headers, name)) return *v;
    return std::nullopt;
}

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
    // Collects every match in stored order, where header() stops at the first.
    const std::string key = detail::ascii_lower(name);
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers) {
        if (detail::ascii_lower(n) == key) out.emplace_back(v);
    }
    return out;
}

std::expected<nlohmann::json, std::string> HttpResponse::json() const { return qx::json::parse(body); }

}  // namespace qx::net
