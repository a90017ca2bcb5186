/*
 * Translates what the OpenAI service reports into the provider's own terms: an error detail
 * becomes a kind plus a readable text, and a close frame becomes a code and a reason.
 */
#include "qx/providers/openai/error_classification.hpp"

#include <string_view>

#include <fmt/format.h>

namespace qx::providers::openai {
namespace {

// Only A-Z change; an absent value is the empty text.
std::string ascii_lower(const std::optional<std::string>& text) {
    std::string out = text.value_or(std::string());
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The first matching test wins, so their order matters: a code "auth_expired" gives Auth, not
// SessionEnded. Code and param are searched for parts of words in lower case, while type must
// match exactly.
ProviderError::Kind kind_of(const ErrorDetail& detail) {
    using K = ProviderError::Kind;
    const std::string code = ascii_lower(detail.code);
    const std::string param = ascii_lower(detail.param);
    if (contains(code, "api_key") || contains(code, "auth") || detail.type == "authentication_error") return K::Auth;
    if (contains(code, "rate_limit") || contains(code, "quota") || detail.type == "rate_limit_error") {
        return K::RateLimited;
    }
    if (contains(code, "expired") || contains(code, "session_limit")) return K::SessionEnded;
    if (contains(param, "language") || contains(code, "unsupported")) return K::Unsupported;
    if (detail.type == "server_error") return K::Network;
    return K::Protocol;
}

}  // namespace

ProviderError classify_openai_error(const ErrorDetail& detail) {
    // An empty code is treated like an absent one. Type "server_error", code "x", message "m" and
    // param "p" give "server_error/x: m (param p)", in the original case.
    std::string text = (detail.code && !detail.code->empty())
                           ? fmt::format("{}/{}: {}", detail.type, *detail.code, detail.message)
                           : fmt::format("{}: {}", detail.type, detail.message);
    if (detail.param) text += fmt::format(" (param {})", *detail.param);
    return ProviderError{kind_of(detail), std::move(text)};
}

std::pair<std::uint16_t, std::string> close_code_and_reason(const std::optional<net::CloseFrame>& frame) {
    // 1005 is the WebSocket code for a close that carried no status.
    if (!frame) return {std::uint16_t{1005}, std::string()};
    return {frame->code, frame->reason};
}

}  // namespace qx::providers::openai
