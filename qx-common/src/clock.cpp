/*
 * Provides one shared clock: now() reads the steady clock, for measuring intervals, while the Unix
 * times come from the system clock, which can jump when the host's time is changed.
 */
#include "qx/clock.hpp"

namespace qx {
namespace {

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t unix_us() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

const Clock& system_clock() {
    // Built on first use; C++ makes that initialization thread-safe.
    static const SystemClock clock;
    return clock;
}

}  // namespace qx
