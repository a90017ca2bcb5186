/*
 * Writes timing lines for the steps of a longer operation to a file descriptor, each with the time
 * since the previous mark and since construction.
 */
#include "qxak/trace.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qxak/audio_buffers.hpp"
#include "simplat/host_clock.hpp"

namespace qxak {

namespace {
// The label is a string_view without a guaranteed terminator, so its length is passed along with
// it.
constexpr const char* kLineFormat = "[qxak] %s %.*s: %.0f ms (total %.0f ms)\n";

std::uint64_t uptime_ns() { return HostClock::read().to_ns(mach_absolute_time()); }
}  // namespace

bool tracing_requested() { return std::getenv("QXAK_TRACE") != nullptr; }

// The environment is read once, on the first call; later changes to the variable have no effect
// here.
bool tracing_enabled() {
    static const bool enabled = tracing_requested();
    return enabled;
}

Trace::Trace(std::string name, bool enabled, int fd)
    : name_(std::move(name)), enabled_(enabled), fd_(fd), start_ns_(uptime_ns()), last_ns_(start_ns_) {}

void Trace::mark(std::string_view label) {
    if (!enabled_) {
        return;
    }
    const std::uint64_t now = uptime_ns();
    const double step = static_cast<double>(now - last_ns_) / 1'000'000.0;
    const double total = static_cast<double>(now - start_ns_) / 1'000'000.0;
    // The first pass only measures, so a line of any length fits the buffer.
    const int length = std::snprintf(nullptr, 0, kLineFormat, name_.c_str(),
                                     static_cast<int>(label.size()), label.data(), step, total);
    if (length > 0) {
        // One more for the terminator, which is not written out.
        std::vector<char> line(static_cast<std::size_t>(length) + 1);
        std::snprintf(line.data(), line.size(), kLineFormat, name_.c_str(),
                      static_cast<int>(label.size()), label.data(), step, total);
        (void)!::write(fd_, line.data(), static_cast<std::size_t>(length));  // failures are not reported
    }
    // `now` was taken before the write, so the time spent writing counts towards the next step.
    last_ns_ = now;
}

}  // namespace qxak
