#pragma once

// Answers the windows' requests for the application's own origin from the embedded
// asset table.
//
// A request path is taken without its query and fragment, percent-decoded and without
// its leading "/" (empty means "index.html"), then looked up as "/" + path; when that
// is absent: path + ".html", path + "/index.html", and last "index.html", so that a
// client-side route yields the main page. A page (".html") carries the configured
// content security policy completed with a `script-src` of 'self' and the page's
// script hashes; modules and style sheets carry no policy.

#include <optional>
#include <string>
#include <string_view>

#include "qx/kit/asset_table.hpp"

namespace qx::kit {

struct AssetResponse {
    int status = 200;                // 200, or 500 when not even the main page can be produced
    std::string key;                 // the asset served, "" on failure
    std::string content_type;        // from the key's extension
    std::string body;
    std::optional<std::string> csp;  // Content-Security-Policy of a page
};

class AssetServer {
public:
    // `policy` is the configured policy without `script-src`.
    AssetServer(AssetTable table, std::string policy) : table_(table), policy_(std::move(policy)) {}

    // Answers a request for `path` (the URL's path, optionally with query and fragment).
    [[nodiscard]] AssetResponse serve(std::string_view path) const;

    // The full policy of the page `key`: the configured one plus
    // "; script-src 'self' <hashes...>".
    [[nodiscard]] std::string page_policy(std::string_view key) const;

    [[nodiscard]] const AssetTable& table() const { return table_; }

private:
    AssetTable table_;
    std::string policy_;
};

// "text/html", "text/javascript", "text/css", ... by the key's extension;
// "application/octet-stream" when unknown.
[[nodiscard]] std::string_view content_type_for(std::string_view key);

// Percent-decodes a URL path; nullopt for a '%' not followed by two hex digits.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

}  // namespace qx::kit
