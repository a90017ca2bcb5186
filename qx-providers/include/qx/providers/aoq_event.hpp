#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace qx::providers {

// What an open RTC link delivers on its event queue, from the SDK's threads.
struct AoqEvent {
    // One data message received on the data channel.
    struct Data {
        std::vector<std::uint8_t> bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    // The connection is gone ("connection status {code}").
    struct Disconnected {
        std::string text;
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    // An error the SDK reported.
    struct Error {
        std::int32_t code = 0;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    // A warning the SDK reported.
    struct Warning {
        std::int32_t code = 0;
        std::string message;
        friend bool operator==(const Warning&, const Warning&) = default;
    };

    std::variant<Data, Disconnected, Error, Warning> value;

    // The debug form: `Data([1, 2])`, `Disconnected("connection status 3")`,
    // `Error { code: 5, message: "boom" }`, `Warning { code: 1, message: "" }`.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const AoqEvent&, const AoqEvent&) = default;
};

}  // namespace qx::providers

template <>
struct fmt::formatter<qx::providers::AoqEvent> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const qx::providers::AoqEvent& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.debug(), ctx);
    }
};
