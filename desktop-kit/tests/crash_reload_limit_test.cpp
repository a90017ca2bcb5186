#include "qx/kit/crash_reload_limit.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qx::kit::CrashReloadLimit;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// A web process that ends `lives[i]` after the i-th reload (each new process lives that
// long): the reloads' starts and the pauses the limit asked for.
struct Reloads {
    std::vector<Ms> reloads;
    std::vector<Ms> pauses;
};

Reloads endings(const std::vector<Ms>& lives) {
    CrashReloadLimit limit;
    const auto start = CrashReloadLimit::Clock::time_point{} + 1h;
    Ms now{0};
    Reloads run;
    for (Ms life : lives) {
        now += life;
        if (auto pause = limit.on_ending(start + now)) {
            run.pauses.push_back(*pause);
            now += *pause;
            limit.reload_after_pause(start + now);
        }
        run.reloads.push_back(now);
    }
    return run;
}

// No minute holds more than three reloads.
void expect_three_a_minute(const std::vector<Ms>& reloads) {
    for (std::size_t i = 0; i + CrashReloadLimit::k_per_minute < reloads.size(); ++i) {
        EXPECT_GE(reloads[i + CrashReloadLimit::k_per_minute] - reloads[i], 1min)
            << "reloads " << i << " to " << i + CrashReloadLimit::k_per_minute << " within a minute";
    }
}

// Each new web process killed 0.5 s after it appears: three reloads in the first minute,
// never more, across the pauses.
TEST(CrashReloadLimit, AProcessKilledAsSoonAsItAppearsGetsThreeReloadsAMinute) {
    const Reloads run = endings(std::vector<Ms>(30, 500ms));
    expect_three_a_minute(run.reloads);
    std::size_t first_minute = 0;
    for (Ms at : run.reloads) first_minute += at < 60s;
    EXPECT_EQ(first_minute, 3U);
    // The first pause lasts until the first reload is a minute old; then they grow.
    ASSERT_GE(run.pauses.size(), 6U);
    EXPECT_EQ(run.pauses[0], 60s - 1500ms);
    EXPECT_EQ(run.pauses[4], 160s);
    EXPECT_EQ(run.pauses[5], 300s);
}

// Random lives, short and long: whatever the pauses, no minute holds more than three
// reloads, and every pause lies between the first and the longest.
TEST(CrashReloadLimit, NoMinuteHoldsMoreThanThreeReloads) {
    std::mt19937 random(20261225);
    std::uniform_int_distribution<int> kind(0, 9);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<Ms> lives;
        for (int i = 0; i < 40; ++i) {
            const int k = kind(random);
            lives.push_back(k < 6 ? Ms(std::uniform_int_distribution<int>(1, 2000)(random))
                            : k < 9 ? Ms(std::uniform_int_distribution<int>(2000, 30000)(random))
                                    : Ms(std::uniform_int_distribution<int>(60000, 400000)(random)));
        }
        const Reloads run = endings(lives);
        expect_three_a_minute(run.reloads);
        for (Ms pause : run.pauses) {
            EXPECT_GE(pause, CrashReloadLimit::k_first_pause);
            EXPECT_LE(pause, CrashReloadLimit::k_longest_pause);
        }
    }
}

// A process that then stays up a minute starts the back-off again, and reloads at once.
TEST(CrashReloadLimit, AQuietMinuteStartsTheBackOffAgain) {
    CrashReloadLimit limit;
    auto now = CrashReloadLimit::Clock::time_point{} + 1h;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.on_ending(now += 100ms), std::nullopt);
    ASSERT_TRUE(limit.on_ending(now += 100ms).has_value());
    limit.reload_after_pause(now += 60s);
    now += 61s;
    EXPECT_EQ(limit.reloads_in_minute(now), 0U);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.on_ending(now += 100ms), std::nullopt);
    EXPECT_EQ(limit.on_ending(now += 100ms), std::optional<Ms>(60s - 300ms));
}

}  // namespace
