#pragma once

#include <chrono>
#include <cstdint>

namespace qx {

// Where the system reads the time: a monotonic clock for durations and deadlines and
// the wall clock as Unix milliseconds for records. Code that needs the time takes a
// `const Clock&` so that tests can inject a clock they move by hand.
class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // The monotonic time now.
    [[nodiscard]] virtual Instant now() const = 0;

    // The wall-clock time now, in milliseconds since the Unix epoch.
    [[nodiscard]] virtual std::int64_t unix_ms() const = 0;

    // The wall-clock time now, in microseconds since the Unix epoch (log time stamps).
    // Clocks that only know milliseconds keep the default, unix_ms() * 1000.
    [[nodiscard]] virtual std::int64_t unix_us() const { return unix_ms() * 1000; }
};

// The process's real clocks (std::chrono::steady_clock and system_clock).
[[nodiscard]] const Clock& system_clock();

}  // namespace qx
