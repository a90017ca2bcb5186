#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "qx/clock.hpp"

namespace qx::testing {

// A clock that tests set and move by hand (no timers). Starts at a fixed monotonic
// instant and the given Unix time. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t unix_ms = 1'700'000'000'000) : unix_us_(unix_ms * 1000) {}

    [[nodiscard]] Instant now() const override { return Instant(std::chrono::nanoseconds(mono_ns_.load())); }
    [[nodiscard]] std::int64_t unix_ms() const override {
        const std::int64_t us = unix_us_.load();
        return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
    }
    [[nodiscard]] std::int64_t unix_us() const override { return unix_us_.load(); }

    // Moves both clocks forward by d.
    void advance(std::chrono::microseconds d) {
        mono_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        unix_us_ += d.count();
    }
    // Sets the wall clock (the monotonic clock is left alone).
    void set_unix_ms(std::int64_t unix_ms) { unix_us_ = unix_ms * 1000; }
    void set_unix_us(std::int64_t unix_us) { unix_us_ = unix_us; }
    // Sets the monotonic clock.
    void set_now(Instant t) { mono_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

private:
    std::atomic<std::int64_t> mono_ns_{1'000'000'000};
    std::atomic<std::int64_t> unix_us_;
};

}  // namespace qx::testing
