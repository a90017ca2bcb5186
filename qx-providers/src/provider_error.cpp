/*
 * Builds the error that providers report and turns it into text. from_close makes one from a
 * WebSocket close: it shortens the reason for the message and picks a kind from the words of the
 * reason, falling back to the close code. display, code and to_app_error then derive the readable
 * text, the code string and the pair of both from the kind and message.
 */
#include "qx/providers/provider_error.hpp"

#include <array>

#include <fmt/format.h>

namespace qx::providers {
namespace {

// Longest reason kept in a close message, in Unicode scalar values.
constexpr std::size_t kMaxReasonChars = 300;

// The byte length of the first `max_chars` characters of UTF-8 text; a cut never
// lands inside a multi-byte sequence (continuation bytes stay with their lead byte).
std::size_t prefix_bytes(std::string_view text, std::size_t max_chars, bool& cut) {
    // Characters are counted at their lead bytes, and the cut is found on meeting the lead byte
    // one past the limit. For "aéb" (4 bytes) and a limit of 2 the loop stops at b and returns 3;
    // for "aé" it runs out and returns the full size with `cut` false.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == max_chars) {
            cut = true;
            return i;
        }
        ++chars;
    }
    cut = false;
    return text.size();
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    for (auto needle : needles) {
        if (haystack.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// The fallback when the reason text matched no keyword, so a close without a reason is judged by
// its code alone.
ProviderError::Kind kind_of_close_code(std::uint16_t code) {
    using K = ProviderError::Kind;
    switch (code) {
        case 1000:
        case 1001: return K::SessionEnded;
        case 1002:
        case 1003:
        case 1007:
        case 1008:
        case 1009: return K::Protocol;
        case 1013: return K::RateLimited;
        default: return K::Network;  // 1004-1006, 1010-1012 and every other code
    }
}

}  // namespace

std::string ProviderError::display() const {
    switch (kind) {
        case Kind::Auth: return fmt::format("authentication failed: {}", message);
        case Kind::NotConfigured: return fmt::format("provider not configured: missing {}", message);
        case Kind::RateLimited: return fmt::format("rate limited: {}", message);
        case Kind::Network: return fmt::format("network error: {}", message);
        case Kind::Protocol: return fmt::format("protocol error: {}", message);
        case Kind::Unsupported: return fmt::format("unsupported: {}", message);
        case Kind::SessionEnded: return fmt::format("session ended by provider: {}", message);
    }
    // Reached when `kind` holds a value outside the enumerators, which is then treated as Network,
    // as in code().
    return fmt::format("network error: {}", message);
}

std::string_view ProviderError::code() const noexcept {
    switch (kind) {
        case Kind::Auth: return "provider.auth_failed";
        case Kind::NotConfigured: return "provider.not_configured";
        case Kind::RateLimited: return "provider.rate_limited";
        case Kind::Network: return "provider.network";
        case Kind::Protocol: return "provider.protocol";
        case Kind::Unsupported: return "provider.unsupported";
        // Shares its code with Network, so the code alone cannot tell the two apart; the text from
        // display() does.
        case Kind::SessionEnded: return "provider.network";
    }
    return "provider.network";
}

AppError ProviderError::to_app_error() const { return AppError{std::string(code()), display()}; }

ProviderError ProviderError::from_close(std::uint16_t close_code, std::string_view reason) {
    std::string message;
    if (reason.empty()) {
        message = fmt::format("close code {}", close_code);
    } else {
        bool cut = false;
        const std::size_t keep = prefix_bytes(reason, kMaxReasonChars, cut);
        message = fmt::format("close code {}: {}{}", close_code, reason.substr(0, keep), cut ? "\u2026" : "");
    }

    // The search runs over the full reason, not the shortened one, so a keyword past the cut still
    // counts. The groups are tried in order and the first hit wins: "Quota exceeded for this API
    // key" is Auth, and close code 1008 with "Too many sessions" is RateLimited, not Protocol.
    const std::string lower = ascii_lower(reason);
    Kind kind;
    if (contains_any(lower, {"api key", "api_key", "unauthorized", "unauthenticated", "permission", "credential"})) {
        kind = Kind::Auth;
    } else if (contains_any(lower, {"quota", "rate limit", "resource_exhausted", "resource exhausted", "too many"})) {
        kind = Kind::RateLimited;
    } else if (contains_any(lower, {"not found", "not supported", "unsupported", "is not available"})) {
        kind = Kind::Unsupported;
    } else {
        kind = kind_of_close_code(close_code);
    }
    return ProviderError{kind, std::move(message)};
}

std::string_view provider_error_kind_name(ProviderError::Kind kind) noexcept {
    // Indexed by the numeric value of Kind, so the order must match its declaration and a new kind
    // needs a name here; an index past the end gives "Network".
    static constexpr std::array<std::string_view, 7> kNames = {
        "Auth", "NotConfigured", "RateLimited", "Network", "Protocol", "Unsupported", "SessionEnded"};
    const auto i = static_cast<std::size_t>(kind);
    return i < kNames.size() ? kNames[i] : "Network";
}

}  // namespace qx::providers
