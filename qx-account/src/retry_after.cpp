/*
 * Turns the text of a retry delay into a wait between zero and kMaxRetryAfter. The text is tried
 * as a whole number of seconds first, then as an RFC 2822 date, whose distance from the caller's
 * `now` becomes the delay. The date reader is a single forward pass over a view with one shared
 * position, and the first token that does not fit ends it with no result. Text that is neither
 * form gives none, which differs from a zero delay.
 */
#include "qx/account/retry_after.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "qx/account/api_error.hpp"

namespace qx::account {
namespace {

using namespace std::chrono;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only and ignores the locale, so the result is the same on every system.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// Reads an RFC 2822 date-time left to right. White space and (nested) comments may
// stand between the tokens.
class DateReader {
public:
    explicit DateReader(std::string_view text) : s_(text) {}

    std::optional<sys_seconds> read() {
        skip_cfws();
        // Optional day of week and comma.
        if (pos_ < s_.size() && is_alpha(s_[pos_])) {
            const std::string_view name = word();
            // The name has to be a known weekday, but it is not compared with the date that
            // follows.
            if (!day_name(name)) return std::nullopt;
            skip_cfws();
            if (!take(',')) return std::nullopt;
            skip_cfws();
        }
        const auto day = number(1, 2);
        if (!day) return std::nullopt;
        skip_cfws();
        // word() returns an empty view when no letter stands here, and that matches no month, so a
        // missing month fails too.
        const auto month = month_number(word());
        if (!month) return std::nullopt;
        skip_cfws();
        // The start is kept because the number alone cannot tell "99" from "0099", and the two are
        // treated differently.
        const std::size_t year_start = pos_;
        auto year = number(2, 4);
        if (!year) return std::nullopt;
        const std::size_t year_digits = pos_ - year_start;
        // Two digits pivot at 50: "49" is 2049 and "50" is 1950. Three digits are refused, as is a
        // four-digit year before 1900.
        if (year_digits == 2) {
            *year += *year < 50 ? 2000 : 1900;
        } else if (year_digits != 4 || *year < 1900) {
            return std::nullopt;
        }
        skip_cfws();
        const auto hour = number(2, 2);
        if (!hour) return std::nullopt;
        skip_cfws();
        if (!take(':')) return std::nullopt;
        skip_cfws();
        const auto minute = number(2, 2);
        if (!minute) return std::nullopt;
        std::int64_t second = 0;
        // Seconds are optional. The position is put back if no colon follows, so the zone is read
        // from just after the minutes.
        const std::size_t before_seconds = pos_;
        skip_cfws();
        if (take(':')) {
            skip_cfws();
            const auto s = number(2, 2);
            if (!s) return std::nullopt;
            second = *s;
        } else {
            pos_ = before_seconds;
        }
        skip_cfws();
        const auto offset = zone();
        if (!offset) return std::nullopt;
        skip_cfws();
        if (pos_ != s_.size()) return std::nullopt;

        // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60
        // becomes 00:00:00 of the next day.
        if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
        const year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                  std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
        // Catches days that number(1, 2) lets through but the month does not have, such as 0, 31
        // April or 29 February outside a leap year.
        if (!date.ok()) return std::nullopt;
        const sys_seconds local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(second);
        // The offset is local time minus universal time, so it is subtracted: 10:00 at -0500 is
        // 15:00 UTC.
        return local - *offset;
    }

private:
    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // White space and comments; a comment may hold nested comments and quoted pairs.
    void skip_cfws() {
        // Loops because white space and comments may alternate; it returns at the first character
        // that is neither.
        for (;;) {
            while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
            if (pos_ >= s_.size() || s_[pos_] != '(') return;
            const std::size_t start = pos_;
            // The first character read below is the '(' just seen, so depth is at least 1 before a
            // ')' can lower it. "(a(b)c)" goes 1, 2, 1, 0, and an escaped "\)" is stepped over
            // without counting.
            std::size_t depth = 0;
            while (pos_ < s_.size()) {
                const char c = s_[pos_++];
                if (c == '\\' && pos_ < s_.size()) {
                    ++pos_;
                } else if (c == '(') {
                    ++depth;
                } else if (c == ')' && --depth == 0) {
                    break;
                }
            }
            if (depth != 0) {  // an unclosed comment is not white space
                // Back on the '(', where the next token or the end-of-text check fails, so the
                // whole date is refused.
                pos_ = start;
                return;
            }
        }
    }

    std::string_view word() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && is_alpha(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // min_digits..max_digits decimal digits, not followed by another digit.
    std::optional<std::int64_t> number(std::size_t min_digits, std::size_t max_digits) {
        // Callers ask for at most four digits, so the value cannot overflow. After a failure the
        // position may have moved, which is harmless because read() then gives up.
        const std::size_t start = pos_;
        std::int64_t value = 0;
        while (pos_ < s_.size() && is_digit(s_[pos_]) && pos_ - start < max_digits) {
            value = value * 10 + (s_[pos_] - '0');
            ++pos_;
        }
        const std::size_t n = pos_ - start;
        // A longer run of digits is refused rather than split: "123" read with a limit of two
        // gives none, not 12.
        if (n < min_digits || (pos_ < s_.size() && is_digit(s_[pos_]))) return std::nullopt;
        return value;
    }

    static bool day_name(std::string_view name) {
        static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        for (const auto d : kDays) {
            if (iequals(name, d)) return true;
        }
        return false;
    }

    static std::optional<int> month_number(std::string_view name) {
        static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (std::size_t i = 0; i < kMonths.size(); ++i) {
            if (iequals(name, kMonths[i])) return static_cast<int>(i) + 1;
        }
        return std::nullopt;
    }

    // "+hhmm" / "-hhmm", or a named zone: UT, GMT, the North American zones, and the
    // single-letter military zones, whose meaning was never agreed and which count as
    // universal time.
    std::optional<minutes> zone() {
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
            const bool negative = s_[pos_] == '-';
            ++pos_;
            const auto hhmm = number(4, 4);
            if (!hhmm) return std::nullopt;
            // The four digits are read as one number and split: "+0530" is 530, so 5 hours and 30
            // minutes, or 330 minutes.
            const std::int64_t hh = *hhmm / 100;
            const std::int64_t mm = *hhmm % 100;
            if (mm > 59) return std::nullopt;
            const minutes offset(hh * 60 + mm);
            return negative ? -offset : offset;
        }
        const std::string_view name = word();
        struct Named {
            std::string_view name;
            int hours;
        };
        static constexpr std::array<Named, 10> kZones = {{{"UT", 0},
                                                          {"GMT", 0},
                                                          {"EST", -5},
                                                          {"EDT", -4},
                                                          {"CST", -6},
                                                          {"CDT", -5},
                                                          {"MST", -7},
                                                          {"MDT", -6},
                                                          {"PST", -8},
                                                          {"PDT", -7}}};
        for (const auto& z : kZones) {
            if (iequals(name, z.name)) return hours(z.hours);
        }
        // J is the one letter the military zones leave out. An empty name has size 0 and falls
        // through to none, so the zone is mandatory.
        if (name.size() == 1 && lower(name[0]) != 'j') return minutes(0);
        return std::nullopt;
    }

    // Not owned: the text must outlive the reader and the views word() returns.
    std::string_view s_;
    std::size_t pos_ = 0;
};

// An unsigned decimal number of seconds, optionally after one '+'; none when it is
// anything else or does not fit 64 bits.
std::optional<std::uint64_t> whole_seconds(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit
        // of 5 still passes and gives exactly the 64-bit maximum, while a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<sys_seconds> parse_rfc2822_date(std::string_view text) {
    return DateReader(text).read();
}

std::optional<nanoseconds> parse_retry_after(std::string_view text, system_clock::time_point now) {
    text = trim(text);
    nanoseconds delay{0};
    if (const auto secs = whole_seconds(text)) {
        // The cap is applied to the unsigned count, before the cast to signed and the conversion
        // to nanoseconds, either of which a huge count would overflow.
        if (*secs >= static_cast<std::uint64_t>(kMaxRetryAfter.count())) return kMaxRetryAfter;
        delay = seconds(static_cast<std::int64_t>(*secs));
    } else if (const auto when = parse_rfc2822_date(text)) {
        // Whole seconds first: a date centuries away does not fit in nanoseconds.
        const sys_seconds now_s = floor<seconds>(now);
        // now_s is rounded down, so one second is added to keep dates just inside the cap from
        // being cut here. What passes is near enough for nanoseconds, and the last line trims any
        // excess.
        if (*when > now_s + kMaxRetryAfter + seconds(1)) return kMaxRetryAfter;
        if (*when < now_s) return nanoseconds(0);
        delay = *when - time_point_cast<nanoseconds>(now);
        // A date in the current second can still lie behind `now`: 10:00:00 seen at 10:00:00.4
        // gives -0.4 s, which becomes zero.
        if (delay < nanoseconds(0)) delay = nanoseconds(0);
    } else {
        return std::nullopt;
    }
    return delay > kMaxRetryAfter ? nanoseconds(kMaxRetryAfter) : delay;
}

}  // namespace qx::account
