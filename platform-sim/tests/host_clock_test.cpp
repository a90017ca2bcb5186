/*
 * Checks the process-wide host clock behind mach_absolute_time. In virtual mode the reading is a
 * number that the tests move by hand; in real mode it runs by itself and cannot be set. The
 * timebase, a numer/denom pair, converts between ticks and nanoseconds. Mode, reading and timebase
 * outlive a single test, so the fixture's TearDown puts them back.
 */
#include "simplat/host_clock.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace simplat {
namespace {

class HostClockTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Without this a timebase such as 1000/1 would carry over into the next test run in the
        // same process.
        host_clock::set_timebase(1, 1);
        host_clock::use_virtual(1'000'000'000);
    }
};

TEST_F(HostClockTest, VirtualClockMovesOnlyWhenTold) {
    host_clock::use_virtual(5'000);
    EXPECT_EQ(mach_absolute_time(), 5'000u);
    EXPECT_EQ(mach_absolute_time(), 5'000u);
    host_clock::advance_ticks(250);
    EXPECT_EQ(host_clock::now(), 5'250u);
    host_clock::set_ticks(7);
    EXPECT_EQ(mach_absolute_time(), 7u);
}

TEST_F(HostClockTest, TimebaseConvertsBothWays) {
    struct Case {
        std::uint32_t numer, denom;
        std::uint64_t ticks, ns;
    };
    // ns = ticks * numer / denom: 24'000'000 * 125 / 3 = 1'000'000'000. The rows divide without
    // remainder, so converting back gives exactly the same ticks.
    const Case cases[] = {
        {1, 1, 123'456'789, 123'456'789},
        {125, 3, 24'000'000, 1'000'000'000},  // 24 MHz ticks
        {3, 125, 1'000'000'000, 24'000'000},
    };
    for (const Case& c : cases) {
        host_clock::set_timebase(c.numer, c.denom);
        HostTimebase tb{};
        EXPECT_EQ(mach_timebase_info(&tb), 0);
        EXPECT_EQ(tb.numer, c.numer);
        EXPECT_EQ(tb.denom, c.denom);
        EXPECT_EQ(host_clock::ticks_to_ns(c.ticks), c.ns) << c.numer << "/" << c.denom;
        EXPECT_EQ(host_clock::ns_to_ticks(c.ns), c.ticks) << c.numer << "/" << c.denom;
    }
}

TEST_F(HostClockTest, ZeroTimebaseTermsBecomeOneAndHugeProductsSaturate) {
    host_clock::set_timebase(0, 0);
    const HostTimebase tb = host_clock::timebase();
    EXPECT_EQ(tb.numer, 1u);
    EXPECT_EQ(tb.denom, 1u);
    host_clock::set_timebase(1000, 1);
    // The product is about 100 times the largest 64-bit value; the result must stop at that
    // maximum instead of wrapping round.
    EXPECT_EQ(host_clock::ticks_to_ns(std::numeric_limits<std::uint64_t>::max() / 10),
              std::numeric_limits<std::uint64_t>::max());
}

TEST_F(HostClockTest, RealTimeTakesOverFromTheVirtualReadingAndIgnoresSetting) {
    host_clock::use_virtual(9'000'000'000);
    host_clock::use_real();
    EXPECT_EQ(host_clock::mode(), host_clock::Mode::kReal);
    const std::uint64_t first = mach_absolute_time();
    // The real clock goes on from the virtual reading, so time does not jump back at the switch.
    EXPECT_GE(first, 9'000'000'000u);
    host_clock::set_ticks(0);  // has no effect on a real clock
    EXPECT_GE(mach_absolute_time(), first);
    // Going back to virtual takes the given reading even though it lies before the last real one.
    host_clock::use_virtual(42);
    EXPECT_EQ(host_clock::mode(), host_clock::Mode::kVirtual);
    EXPECT_EQ(mach_absolute_time(), 42u);
}

TEST_F(HostClockTest, TheClockFunctionsComeFromTheSharedLibrary) {
    // Every module of the process must bind to this one definition; a copy linked into an
    // executable or a plug-in would be a second clock.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&mach_absolute_time), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libsimplat_host_clock.so"), std::string::npos) << info.dli_fname;
    // A lookup by name across the process must find the same address this executable was linked
    // to.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "mach_absolute_time"), reinterpret_cast<void*>(&mach_absolute_time));
}

}  // namespace
}  // namespace simplat
