#pragma once

// Why a polish request produced no text. The messages are fixed:
//   Http               "http: {detail}"                  no reply: connect, TLS, timeout, transfer
//   Status             "status {code}: {body}"           a reply outside 200-299
//   UnexpectedResponse "unexpected response: {detail}"   a 2xx body that is no usable reply
//   NotConfigured      "not configured"                  the key is empty or white space

#include <cstdint>
#include <string>

#include <fmt/core.h>

namespace qx::llm {

struct LlmError {
    enum class Kind : std::uint8_t { Http, Status, UnexpectedResponse, NotConfigured };

    Kind kind = Kind::Http;
    std::uint16_t status = 0;  // Status only
    std::string detail;        // the Http or UnexpectedResponse text, the Status body

    [[nodiscard]] static LlmError http(std::string detail) { return {Kind::Http, 0, std::move(detail)}; }
    [[nodiscard]] static LlmError status_code(std::uint16_t code, std::string body) {
        return {Kind::Status, code, std::move(body)};
    }
    [[nodiscard]] static LlmError unexpected(std::string detail) {
        return {Kind::UnexpectedResponse, 0, std::move(detail)};
    }
    [[nodiscard]] static LlmError not_configured() { return {Kind::NotConfigured, 0, {}}; }

    // The message (table above).
    [[nodiscard]] std::string message() const;

    friend bool operator==(const LlmError&, const LlmError&) = default;
};

}  // namespace qx::llm

template <>
struct fmt::formatter<qx::llm::LlmError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const qx::llm::LlmError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
