#pragma once

// Small conversions for the meeting header the server receives: the local time zone's
// name and a meeting time as RFC 3339 text in UTC (the application label is qx::app_label).
// None of them fails; each gives an empty or absent value instead.
//
//     local_time_zone_name()                 // "Europe/Berlin", or none
//     utc_timestamp_text(1'700'000'000'123)  // "2023-11-14T22:13:20.123Z"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::sync {

// The longest time-zone name accepted, in bytes.
inline constexpr std::size_t kMaxTimeZoneName = 64;

// The IANA name of the local time zone, read from the target of the link
// /etc/localtime; none when it is not a readable link or does not name a zone.
[[nodiscard]] std::optional<std::string> local_time_zone_name();
// The same for any link (tests point it elsewhere).
[[nodiscard]] std::optional<std::string> time_zone_name_of_link(const std::filesystem::path& link);
// The zone named by a link target: what follows its first "zoneinfo/", when that is 1
// to 64 bytes of ASCII letters, digits, '+', '-', '/' and '_'.
[[nodiscard]] std::optional<std::string> time_zone_name_from_target(std::string_view target);

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" of a Unix-ms instant; the fraction only when not zero,
// without trailing zeros. Empty for negative instants and those after the year 9999.
[[nodiscard]] std::string utc_timestamp_text(std::int64_t unix_ms);

}  // namespace qx::sync
