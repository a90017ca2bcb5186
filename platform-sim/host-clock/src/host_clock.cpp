/*
 * Keeps one process-wide clock in atomics and serves it through both the C functions and the
 * host_clock namespace. In virtual mode a reading is just the stored tick count; in real mode that
 * count stays as the origin, and the monotonic time elapsed since the switch is added after
 * conversion to ticks. The mode flag decides which applies, and the setters for ticks check it as
 * well.
 */
#include "simplat/host_clock.hpp"

#include <atomic>
#include <ctime>
#include <limits>

namespace {

using simplat::host_clock::Mode;

// The virtual reading, in ticks; also the reading at which real time was taken up.
std::atomic<std::uint64_t> g_virtual_ticks{1'000'000'000};
// Real mode: the system's monotonic time (ns) when the clock switched to real.
std::atomic<std::uint64_t> g_real_base_ns{0};
// Published last when switching (release), read first (acquire).
std::atomic<bool> g_real{false};
std::atomic<std::uint32_t> g_numer{1};
std::atomic<std::uint32_t> g_denom{1};

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Multiplies before dividing to keep precision; a 64-bit value times a 32-bit factor always fits
// in 128 bits. The result is rounded down: at 125/3, 480 ticks give 60000 / 3 = 20000 ns and 1
// tick gives 41 ns. The divisor must not be zero, which set_timebase() ensures.
std::uint64_t scale(std::uint64_t value, std::uint32_t mul, std::uint32_t div) {
    const unsigned __int128 product = static_cast<unsigned __int128>(value) * mul / div;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return product > kMax ? kMax : static_cast<std::uint64_t>(product);
}

}  // namespace

extern "C" std::uint64_t mach_absolute_time() { return simplat::host_clock::now(); }

extern "C" int mach_timebase_info(HostTimebase* info) {
    if (info != nullptr) {
        *info = simplat::host_clock::timebase();
    }
    return 0;
}

namespace simplat::host_clock {

void use_virtual(std::uint64_t ticks) {
    g_real.store(false, std::memory_order_release);
    g_virtual_ticks.store(ticks, std::memory_order_relaxed);
}

void use_real() {
    // A repeated call must not take a new base, or the clock would drop back to the reading at the
    // first switch.
    if (g_real.load(std::memory_order_acquire)) {
        return;
    }
    g_real_base_ns.store(monotonic_ns(), std::memory_order_relaxed);
    g_real.store(true, std::memory_order_release);
}

Mode mode() { return g_real.load(std::memory_order_acquire) ? Mode::kReal : Mode::kVirtual; }

std::uint64_t now() {
    if (!g_real.load(std::memory_order_acquire)) {
        return g_virtual_ticks.load(std::memory_order_relaxed);
    }
    const std::uint64_t elapsed_ns = monotonic_ns() - g_real_base_ns.load(std::memory_order_relaxed);
    // With a time base of 125/3, 1 ms elapsed adds 1000000 * 3 / 125 = 24000 ticks to the origin.
    return g_virtual_ticks.load(std::memory_order_relaxed) + ns_to_ticks(elapsed_ns);
}

void set_ticks(std::uint64_t ticks) {
    // In real mode the stored count is the origin of the readings, so writing it would make the
    // clock jump.
    if (!g_real.load(std::memory_order_acquire)) {
        g_virtual_ticks.store(ticks, std::memory_order_relaxed);
    }
}

void advance_ticks(std::uint64_t ticks) {
    if (!g_real.load(std::memory_order_acquire)) {
        g_virtual_ticks.fetch_add(ticks, std::memory_order_relaxed);
    }
}

void set_timebase(std::uint32_t numer, std::uint32_t denom) {
    // Each half serves as a divisor in one direction of conversion, so neither may be zero.
    g_numer.store(numer == 0 ? 1 : numer, std::memory_order_relaxed);
    g_denom.store(denom == 0 ? 1 : denom, std::memory_order_relaxed);
}

HostTimebase timebase() {
    return HostTimebase{g_numer.load(std::memory_order_relaxed), g_denom.load(std::memory_order_relaxed)};
}

std::uint64_t ticks_to_ns(std::uint64_t ticks) {
    const HostTimebase tb = timebase();
    return scale(ticks, tb.numer, tb.denom);
}

std::uint64_t ns_to_ticks(std::uint64_t ns) {
    const HostTimebase tb = timebase();
    return scale(ns, tb.denom, tb.numer);
}

}  // namespace simplat::host_clock
