#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qx/clock.hpp"

namespace qx {

// A 128-bit UUID. Text form: lower-case hexadecimal, hyphenated 8-4-4-4-12.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    Uuid() = default;
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Random (version 4), from the secure random source.
    [[nodiscard]] static Uuid v4();
    // Time-ordered (version 7): 48-bit Unix milliseconds then random bits.
    [[nodiscard]] static Uuid v7(std::int64_t unix_ms);
    [[nodiscard]] static Uuid v7(const Clock& clock = system_clock()) { return v7(clock.unix_ms()); }

    // Parses the hyphenated form (hex digits of either case); nullopt otherwise.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);

    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] const Bytes& bytes() const { return bytes_; }
    // The version nibble (4, 7, ...).
    [[nodiscard]] int version() const { return bytes_[6] >> 4; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace qx
