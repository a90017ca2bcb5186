/*
 * Answers a page's request path with an embedded asset, its content type and, for HTML, a content
 * security policy. serve cleans and decodes the path, tries a fixed row of table keys and takes
 * the first that yields a body. page_policy then joins the common policy with the script hashes of
 * the key that was found, not of the path that was asked for.
 */
#include "qx/kit/asset_server.hpp"

#include <array>
#include <utility>

#include "qx/log.hpp"

namespace qx::kit {
namespace {

constexpr std::string_view k_log_target = "qx_kit::assets";

bool ends_with_html(std::string_view key) { return key.ends_with(".html"); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both hex digits must be there: %41 passes with i at 0 and size 3, while %4 fails.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
    }};
    for (auto [ext, type] : types) {
        if (key.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

std::string AssetServer::page_policy(std::string_view key) const {
    std::string policy = policy_;
    // Browsers heed only the first directive of a name, so policy_ must not carry a script-src of
    // its own.
    policy += "; script-src 'self'";
    for (const auto& hash : table_.page_hashes(key)) {
        policy += ' ';
        policy += hash;
    }
    return policy;
}

AssetResponse AssetServer::serve(std::string_view path) const {
    // Cut before decoding, so that an encoded %3F stays part of the name instead of starting a
    // query.
    path = path.substr(0, path.find_first_of("?#"));
    // A malformed escape leaves an empty text, which leads to index.html below.
    std::string decoded = percent_decode(path).value_or(std::string{});
    std::string_view rel = decoded;
    if (rel.starts_with('/')) rel.remove_prefix(1);
    if (rel.empty()) rel = "index.html";

    const std::string rel_text(rel);
    // For /settings the keys are /settings, /settings.html, /settings/index.html and /index.html,
    // in that order; the last lets a path that only the page's own script knows load the main
    // page.
    const std::array<std::string, 4> candidates{"/" + rel_text, "/" + rel_text + ".html",
                                                "/" + rel_text + "/index.html", "/index.html"};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto body = table_.get(candidates[i]);
        // An asset that does not decompress counts as missing too, and the next key is tried.
        if (!body) continue;
        if (i > 0) {
            log::debug(k_log_target, "asset fallback", {{"path", path}, {"served", candidates[i]}});
        }
        AssetResponse r;
        r.key = candidates[i];
        r.content_type = std::string(content_type_for(r.key));
        r.body = std::move(*body);
        if (ends_with_html(r.key)) r.csp = page_policy(r.key);
        return r;
    }
    log::error(k_log_target, "main page missing from the assets", {{"path", path}});
    return AssetResponse{.status = 500, .content_type = "text/plain", .body = "asset not found"};
}

}  // namespace qx::kit
