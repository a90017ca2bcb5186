#pragma once

// The Retry-After header of a server reply: a number of seconds ("120", "+5") or a
// date in the syntax of RFC 2822, which includes HTTP's preferred date form
// ("Sun, 06 Nov 1994 08:49:37 GMT"). The delay is capped at kMaxRetryAfter; a date not
// later than `now` gives zero.
//
//     parse_retry_after(" 45 ", now)                          // 45 s
//     parse_retry_after("7200", now)                          // 3600 s
//     parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT", now)  // that instant - now, or 0
//     parse_retry_after("1.5", now)                           // none

#include <chrono>
#include <optional>
#include <string_view>

namespace qx::account {

[[nodiscard]] std::optional<std::chrono::nanoseconds> parse_retry_after(
    std::string_view text, std::chrono::system_clock::time_point now);

// The instant an RFC 2822 date-time names; none when the text is not such a date
// (surrounding white space and comments allowed). Years from 1900 to 9999; a two-digit
// year means 2000-2049 (00-49) or 1950-1999 (50-99).
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_rfc2822_date(std::string_view text);

}  // namespace qx::account
