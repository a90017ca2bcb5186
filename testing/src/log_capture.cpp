/*
 * Keeps log events in memory so that tests can look them up. From construction to destruction a
 * LogCapture has its sink registered with the logger, and each event written there is copied into
 * a list under a mutex. Queries work on copies of that list, so logging can go on meanwhile.
 */
#include "qx/testing/log_capture.hpp"

#include <algorithm>

#include "qx/log_file.hpp"

namespace qx::testing {

// Exact, case-sensitive match; the first of several equal names wins, and the pointer refers into
// fields.
const std::string* CapturedLine::field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
        if (k == name) return &v;
    }
    return nullptr;
}

class LogCapture::Sink final : public qx::log::Sink {
public:
    explicit Sink(qx::log::Level min_level) : min_level_(min_level) {}

    bool enabled(qx::log::Level level, std::string_view) const override { return level >= min_level_; }

    void write(const qx::log::Event& event) override {
        // Text is copied into owned strings because the line is kept after write() returns.
        CapturedLine line{event.level, std::string(event.target), std::string(event.message), {}};
        line.fields.reserve(event.fields.size());
        for (const auto& f : event.fields) line.fields.emplace_back(std::string(f.name()), std::string(f.value()));
        line.written = qx::log::format_line(event, 0);
        // Locked only for the append; copying and formatting are already done.
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }

    std::vector<CapturedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    qx::log::Level min_level_;
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

LogCapture::LogCapture(qx::log::Level min_level) : sink_(std::make_shared<Sink>(min_level)) {
    qx::log::add_sink(sink_);
}

LogCapture::~LogCapture() { qx::log::remove_sink(sink_.get()); }

std::vector<CapturedLine> LogCapture::lines() const { return sink_->lines(); }

std::vector<CapturedLine> LogCapture::find(std::string_view message) const {
    auto all = lines();
    // Keeps only lines whose whole message is equal; a partial match is dropped.
    std::erase_if(all, [&](const CapturedLine& l) { return l.message != message; });
    return all;
}

bool LogCapture::contains(qx::log::Level level, std::string_view target, std::string_view message) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const CapturedLine& l) {
        return l.level == level && l.target == target && l.message == message;
    });
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace qx::testing
