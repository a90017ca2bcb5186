/*
 * Cuts the bodies of inline scripts out of an HTML page. The search runs over a lower-cased copy
 * of the same length, so tags match in any case and an offset found there cuts the same bytes from
 * the caller's text. The results are views into that text and stay valid only as long as it does.
 */
#include "qx/kit/html_scripts.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace qx::kit {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Whether the attributes of a start tag name `src` (not e.g. `data-src`).
bool has_src_attribute(std::string_view attrs) {
    std::string a = lower(attrs);
    // Goes on past a failed match, since "src" may first turn up inside another name: in
    // "data-src" it follows a hyphen and does not count.
    for (std::size_t pos = a.find("src"); pos != std::string::npos; pos = a.find("src", pos + 1)) {
        bool starts = pos == 0 || std::isspace(static_cast<unsigned char>(a[pos - 1])) || a[pos - 1] == '/';
        std::size_t after = pos + 3;
        while (after < a.size() && std::isspace(static_cast<unsigned char>(a[after]))) ++after;
        bool ends = after >= a.size() || a[after] == '=' || a[after] == '>' || a[after] == '/';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> out;
    const std::string text = lower(html);
    std::size_t pos = 0;
    while ((pos = text.find("<script", pos)) != std::string::npos) {
        std::size_t name_end = pos + 7;
        // "<scripts>" or "<script-x>" are other elements.
        if (name_end < text.size() && !std::isspace(static_cast<unsigned char>(text[name_end])) &&
            text[name_end] != '>' && text[name_end] != '/') {
            pos = name_end;
            continue;
        }
        std::size_t tag_end = text.find('>', name_end);
        if (tag_end == std::string::npos) break;
        // The search leaves out the closing bracket, so "</Script >" ends a script too.
        std::size_t close = text.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        if (!has_src_attribute(std::string_view(text).substr(name_end, tag_end - name_end))) {
            // Cut from the page itself, not from the lower-cased copy, to keep the script's own
            // spelling. An empty body still adds an empty view.
            out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        }
        pos = close + 8;
    }
    return out;
}

}  // namespace qx::kit
