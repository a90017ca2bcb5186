#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qx/clock.hpp"
#include "qx/log.hpp"

namespace qx::log {

// One log line, ending in '\n': "2026-12-17T10:30:14.123456Z  INFO qx_engine::stream:
// stream opened rate=24000 name=\"mic\"" — the UTC time with microseconds, the level
// right-aligned to five characters, the target and a colon, the message, then each
// field as name=value (text fields quoted with backslash escapes). Control characters
// other than line break and tab in the message and unquoted values are escaped as
// \u{1b}, so a line never carries terminal control codes. unix_us out of the
// printable range gives "<unknown time>" as the time stamp.
[[nodiscard]] std::string format_line(const Event& event, std::int64_t unix_us);

// A text field as a log line writes it: in double quotes, with '"' and '\\' escaped,
// "\n", "\r", "\t", "\0", other control characters as \u{1b}, and ill-formed UTF-8
// as U+FFFD. Diagnostic texts of records use it for their text fields too.
[[nodiscard]] std::string quoted(std::string_view text);

// "qx.log.YYYY-MM-DD" for the UTC day that holds unix_ms.
[[nodiscard]] std::string daily_file_name(std::string_view prefix, std::int64_t unix_ms);

// Appends lines to one file per UTC day ("<prefix>.YYYY-MM-DD") in a folder. Before each
// write it checks the clock against the start of the next UTC day and switches files
// once that moment has passed. Each line is written with one write(2) under the
// writer's lock; a failed write loses the line.
class DailyFileWriter {
public:
    // Opens (creating when missing, appending otherwise) today's file; the error text
    // names the file and the system error.
    [[nodiscard]] static std::expected<std::unique_ptr<DailyFileWriter>, std::string> open(
        std::filesystem::path folder, std::string prefix, const Clock& clock);

    ~DailyFileWriter();
    DailyFileWriter(const DailyFileWriter&) = delete;
    DailyFileWriter& operator=(const DailyFileWriter&) = delete;

    void write(std::string_view line);

    // The file descriptor of the current day's file (for the fatal-signal report).
    [[nodiscard]] int current_fd() const;
    [[nodiscard]] const Clock& clock() const { return clock_; }

private:
    DailyFileWriter(std::filesystem::path folder, std::string prefix, const Clock& clock);
    bool open_day(std::int64_t unix_ms);

    std::filesystem::path folder_;
    std::string prefix_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::atomic<int> fd_{-1};
    std::int64_t next_day_ms_ = 0;
};

}  // namespace qx::log
