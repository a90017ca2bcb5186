#pragma once

// A release's publication date: an instant with its UTC offset, read from and written
// as RFC 3339 ("2026-03-01T09:30:00Z", "2026-03-01T10:30:00.25+01:00").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::desktop {

struct PubDate {
    std::int64_t unix_seconds = 0;   // the instant, seconds since 1970 (UTC)
    std::uint32_t nanos = 0;         // 0..999'999'999
    std::int32_t offset_seconds = 0; // the writer's UTC offset, east positive

    friend bool operator==(const PubDate&, const PubDate&) = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t"/"z" and a space for "T"
// accepted); nullopt when it is not such a date (fractions up to nine digits).
[[nodiscard]] std::optional<PubDate> parse_rfc3339(std::string_view text);

// The date in the writer's offset: seconds always, a fraction of up to nine digits
// without trailing zeros only when not zero, "Z" for a zero offset, else "+HH:MM".
// nullopt when the local year is outside 0..9999 or the offset has seconds.
[[nodiscard]] std::optional<std::string> format_rfc3339(const PubDate& date);

}  // namespace qx::desktop
