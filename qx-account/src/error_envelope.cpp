/*
 * Extracts the error code from a server's JSON reply and caps the length of text a server sends. A
 * body that does not parse, or has no string at error.code, yields an empty string rather than a
 * failure.
 */
#include "qx/account/error_envelope.hpp"

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/unicode.hpp"

namespace qx::account {
namespace {

std::string capped(std::string_view text, std::size_t max_chars) {
    // Repaired before it is cut, so the limit counts characters of well-formed text.
    const std::string whole = unicode::to_well_formed(text);
    bool cut = false;
    return std::string(unicode::first_chars(whole, max_chars, cut));
}

}  // namespace

std::string server_code(std::string_view code) { return capped(code, kMaxServerCodeChars); }

std::string server_text(std::string_view text) { return capped(text, kMaxServerTextChars); }

std::string read_error_code(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_object()) return {};
    const auto error = doc->find("error");
    if (error == doc->end() || !error->is_object()) return {};
    const auto code = error->find("code");
    if (code == error->end() || !code->is_string()) return {};
    return server_code(code->get_ref<const std::string&>());
}

}  // namespace qx::account
