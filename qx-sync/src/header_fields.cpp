#include "qx/sync/header_fields.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

namespace qx::sync {

namespace {

// The last millisecond of the year 9999.
constexpr std::uint64_t kLastInstantMs = 253402300799999ULL;

bool zone_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '/' || c == '_';
}

}  // namespace

std::optional<std::string> local_time_zone_name() { return time_zone_name_of_link("/etc/localtime"); }

std::optional<std::string> time_zone_name_of_link(const std::filesystem::path& link) {
    std::error_code ec;
    // One level only: the link's own target, not where that leads.
    const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
    if (ec) return std::nullopt;
    return time_zone_name_from_target(target.native());
}

std::optional<std::string> time_zone_name_from_target(std::string_view target) {
    // Bytes that are not UTF-8 could only sit before the marker (the name itself must
    // be ASCII), so the raw bytes give the same answer as their decoded text.
    constexpr std::string_view kMarker = "zoneinfo/";
    const auto at = target.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view name = target.substr(at + kMarker.size());
    if (name.empty() || name.size() > kMaxTimeZoneName) return std::nullopt;
    for (char c : name) {
        if (!zone_char(c)) return std::nullopt;
    }
    return std::string(name);
}

std::string utc_timestamp_text(std::int64_t unix_ms) {
    const auto ms = static_cast<std::uint64_t>(unix_ms);
    if (ms > kLastInstantMs) return {};
    using namespace std::chrono;
    const sys_time<milliseconds> instant{milliseconds(static_cast<std::int64_t>(ms))};
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{instant - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  time.hours().count(), time.minutes().count(), time.seconds().count());
    const auto fraction = static_cast<unsigned>(time.subseconds().count());
    if (fraction != 0) {
        std::string digits = fmt::format("{:03}", fraction);
        while (digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    out += 'Z';
    return out;
}

}  // namespace qx::sync
