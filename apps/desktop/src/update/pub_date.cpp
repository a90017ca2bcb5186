/*
 * Converts between RFC 3339 text and a PubDate, which holds UTC seconds, nanoseconds and the
 * offset the text was written with. Parsing checks every field, turns the local date into a day
 * count and subtracts the offset; formatting adds the offset back and reverses the day count.
 * Input outside the supported form or range gives an empty optional.
 */
#include "qx/desktop/update/pub_date.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace qx::desktop {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last: January 2024 belongs to year
    // 2023 here.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // falls in era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The day within the March-based year, from 0: 1 March gives 0 and 1 April gives 155 / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years; 719468 is the number from 1 March of year 0 to 1
    // January 1970.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based year and eras.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
    // next calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; the parser checks that first.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// `n` digits at `pos`, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

std::optional<PubDate> parse_rfc3339(std::string_view s) {
    const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    // A missing or non-digit field is -1 and fails here. Passing also proves that the text has at
    // least 19 characters, which the separator tests below rely on.
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60)
        return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (++n > 9) return std::nullopt;
            nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++pos;
        }
        if (n == 0) return std::nullopt;
        // Pads the fraction to nine digits: ".25" is read as 25 and becomes 250000000.
        for (; n < 9; ++n) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int32_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        // The minutes are tested before the colon, so a text cut short is refused before that
        // index is read.
        if (oh < 0 || oh > 23 || om < 0 || om > 59 || s[pos + 3] != ':') return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // A leap second counts as the first second of the next minute: 23:59:60 becomes 00:00:00 of
    // the following day.
    const std::int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + std::min(second, 59) + (second == 60 ? 1 : 0);
    return PubDate{local - offset, nanos, offset};
}

std::optional<std::string> format_rfc3339(const PubDate& date) {
    // The text form has no seconds in its offset, so an offset that is not whole minutes cannot be
    // written.
    if (date.offset_seconds % 60 != 0 || date.nanos > 999'999'999) return std::nullopt;
    const std::int64_t local = date.unix_seconds + date.offset_seconds;
    std::int64_t days = local / 86400;
    std::int64_t secs = local % 86400;
    // Times before 1970 leave a negative remainder, so a day is borrowed: -1 becomes day -1 and
    // second 86399, which is 1969-12-31T23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    if (y < 0 || y > 9999) return std::nullopt;
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
    if (date.nanos != 0) {
        std::string frac = fmt::format("{:09}", date.nanos);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    if (date.offset_seconds == 0) {
        out += "Z";
    } else {
        // The sign is written separately, so the parts come from the absolute value: -19800
        // seconds are 330 minutes, written -05:30.
        const int off = std::abs(date.offset_seconds) / 60;
        out += fmt::format("{}{:02}:{:02}", date.offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
    }
    return out;
}

}  // namespace qx::desktop
