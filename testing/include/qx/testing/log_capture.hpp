#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/log.hpp"

namespace qx::testing {

// One captured event, with its fields as given (values unquoted).
struct CapturedLine {
    qx::log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // The line as the log file writes it (time stamp of the epoch), where text fields
    // are quoted and displayed values are not.
    std::string written;

    // The value of a field; nullptr when absent.
    [[nodiscard]] const std::string* field(std::string_view name) const;
};

// Captures every event emitted while it lives, at all levels and from all threads, in
// addition to whatever pipeline is installed. Thread-safe.
class LogCapture {
public:
    // Captures events of `min_level` and above.
    explicit LogCapture(qx::log::Level min_level = qx::log::Level::trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A copy of the lines so far.
    [[nodiscard]] std::vector<CapturedLine> lines() const;
    // The lines whose message equals `message`.
    [[nodiscard]] std::vector<CapturedLine> find(std::string_view message) const;
    // Whether a line has this level, target and message.
    [[nodiscard]] bool contains(qx::log::Level level, std::string_view target, std::string_view message) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace qx::testing
