#include "qx/log_file.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "civil_time.hpp"
#include "utf8_decode.hpp"

namespace qx::log {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

void append_hex_escape(std::string& out, char32_t c) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A text field: in double quotes, with backslash escapes.
void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = detail::decode_utf8(s, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            case detail::kInvalidScalar: detail::append_utf8(out, 0xFFFD); break;
            default:
                if (is_control(c)) {
                    append_hex_escape(out, c);
                } else {
                    detail::append_utf8(out, c);
                }
        }
    }
    out.push_back('"');
}

// The message and unquoted values: as they are, except control characters other than
// line break and tab (no terminal control sequence reaches the file).
void append_plain(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t c = detail::decode_utf8(s, i);
        if (c == detail::kInvalidScalar) {
            detail::append_utf8(out, 0xFFFD);
        } else if (is_control(c) && c != '\n' && c != '\t') {
            append_hex_escape(out, c);
        } else {
            out.append(s.substr(start, i - start));
        }
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

std::string format_line(const Event& event, std::int64_t unix_us) {
    std::string out;
    out.reserve(64 + event.target.size() + event.message.size() + 32 * event.fields.size());
    char ts[detail::kTimestampLen];
    if (detail::format_timestamp(ts, unix_us)) {
        out.append(ts, sizeof ts);
    } else {
        out += "<unknown time>";
    }
    out.push_back(' ');
    const std::string_view level = level_name(event.level);
    out.append(5 - level.size(), ' ');
    out += level;
    out.push_back(' ');
    append_plain(out, event.target);
    out += ": ";
    append_plain(out, event.message);
    for (const Field& f : event.fields) {
        out.push_back(' ');
        append_plain(out, f.name());
        out.push_back('=');
        if (f.kind() == Field::Kind::text) {
            append_quoted(out, f.value());
        } else {
            append_plain(out, f.value());
        }
    }
    out.push_back('\n');
    return out;
}

std::string daily_file_name(std::string_view prefix, std::int64_t unix_ms) {
    const auto t = detail::civil_from_unix_us(detail::floor_div(unix_ms, kDayMs) * kDayMs * 1000);
    return fmt::format("{}.{:04}-{:02}-{:02}", prefix, t.year, t.month, t.day);
}

DailyFileWriter::DailyFileWriter(std::filesystem::path folder, std::string prefix, const Clock& clock)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), clock_(clock) {}

DailyFileWriter::~DailyFileWriter() {
    if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

std::expected<std::unique_ptr<DailyFileWriter>, std::string> DailyFileWriter::open(
    std::filesystem::path folder, std::string prefix, const Clock& clock) {
    std::unique_ptr<DailyFileWriter> w(new DailyFileWriter(std::move(folder), std::move(prefix), clock));
    const std::int64_t now = clock.unix_ms();
    if (!w->open_day(now)) {
        const int err = errno;
        return std::unexpected(fmt::format("cannot open log file {}: {}",
                                           (w->folder_ / daily_file_name(w->prefix_, now)).string(),
                                           std::strerror(err)));
    }
    return w;
}

bool DailyFileWriter::open_day(std::int64_t unix_ms) {
    const auto path = folder_ / daily_file_name(prefix_, unix_ms);
    // The log tells what the user did and with whom: for the user's eyes alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    (void)::fchmod(fd, 0600);  // also a day's file that an earlier version left readable by everyone
    const int old = fd_.exchange(fd);
    if (old >= 0) ::close(old);
    next_day_ms_ = (detail::floor_div(unix_ms, kDayMs) + 1) * kDayMs;
    return true;
}

void DailyFileWriter::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_.unix_ms();
    if (now >= next_day_ms_) {
        // On failure the previous day's file goes on receiving lines and the switch is
        // tried again on the next write.
        open_day(now);
    }
    const int fd = fd_.load();
    if (fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the line is lost; logging goes on
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

int DailyFileWriter::current_fd() const {
    // Read without the lock: the fatal-signal report cannot wait for it.
    return fd_.load(std::memory_order_relaxed);
}

}  // namespace qx::log
