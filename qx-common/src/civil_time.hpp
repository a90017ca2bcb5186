#pragma once

#include <cstdint>

namespace qx::detail {

// UTC calendar fields of a Unix time, computed without the C library (safe in a signal
// handler).
struct CivilTime {
    std::int64_t year;
    int month, day, hour, minute, second, micros;
};

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline CivilTime civil_from_unix_us(std::int64_t unix_us) {
    const std::int64_t secs = floor_div(unix_us, 1'000'000);
    const auto micros = static_cast<int>(unix_us - secs * 1'000'000);
    const std::int64_t days = floor_div(secs, 86'400);
    const auto sod = static_cast<int>(secs - days * 86'400);
    // Days to civil date (proleptic Gregorian).
    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return CivilTime{y, m, d, sod / 3600, (sod / 60) % 60, sod % 60, micros};
}

// Writes n decimal digits of v (zero-padded) at p; returns p + n.
inline char* put_digits(char* p, std::int64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + n;
}

inline constexpr int kTimestampLen = 27;  // 2026-12-17T10:30:14.123456Z

// Writes the RFC 3339 UTC time stamp with microseconds (kTimestampLen bytes) and returns
// true; false when the year is not between 0 and 9999.
inline bool format_timestamp(char* out, std::int64_t unix_us) {
    // Keep far from overflow in the arithmetic above.
    if (unix_us < -62'167'219'200'000'000 || unix_us > 253'402'300'799'999'999) return false;
    const CivilTime t = civil_from_unix_us(unix_us);
    char* p = put_digits(out, t.year, 4);
    *p++ = '-';
    p = put_digits(p, t.month, 2);
    *p++ = '-';
    p = put_digits(p, t.day, 2);
    *p++ = 'T';
    p = put_digits(p, t.hour, 2);
    *p++ = ':';
    p = put_digits(p, t.minute, 2);
    *p++ = ':';
    p = put_digits(p, t.second, 2);
    *p++ = '.';
    p = put_digits(p, t.micros, 6);
    *p = 'Z';
    return true;
}

}  // namespace qx::detail
