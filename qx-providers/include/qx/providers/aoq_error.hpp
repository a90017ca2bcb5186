#pragma once

#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "qx/providers/provider_error.hpp"

namespace qx::providers {

// The error of the RTC layer between the Qwen provider and the SDK bridge.
//
//   auto e = AoqError::from_status(-3, "an AOQ session is already open");
//   e.display();                // "AOQ busy: an AOQ session is already open"
//   e.to_provider_error();      // Unsupported with the same text
struct AoqError {
    enum class Kind : std::uint8_t {
        Unavailable = 0,      // "AOQ SDK unavailable: {}"
        Busy = 1,             // "AOQ busy: {}"
        BufferFull = 2,       // "AOQ external audio buffer full" (no text)
        Other = 3,            // "AOQ: {}"
        InvalidArgument = 4,  // "AOQ invalid argument: {}"
    };

    Kind kind = Kind::Other;
    std::string message;  // empty for BufferFull

    // The kind's sentence with the message in it.
    [[nodiscard]] std::string display() const;

    // How a failed connect reaches the provider: Unavailable and Busy become Unsupported,
    // Other Network, InvalidArgument Protocol (each with the same text), BufferFull
    // Network ("aoq audio buffer full").
    [[nodiscard]] ProviderError to_provider_error() const;

    // The error of a failing bridge status: -1 InvalidArgument, -2 Unavailable, -3 Busy,
    // -5 BufferFull, anything else Other; `last_error` is the bridge's text;
    // call only for a nonzero status.
    [[nodiscard]] static AoqError from_status(std::int32_t status, std::string last_error);

    friend bool operator==(const AoqError&, const AoqError&) = default;
};

}  // namespace qx::providers

template <>
struct fmt::formatter<qx::providers::AoqError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const qx::providers::AoqError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
