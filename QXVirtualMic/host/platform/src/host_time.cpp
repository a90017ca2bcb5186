#include "vmhost/host_time.hpp"

#include <atomic>

#include "vmhost/control.hpp"

namespace {

std::atomic<std::uint64_t> g_host_time{1'000'000'000};
std::atomic<std::uint32_t> g_numer{1};
std::atomic<std::uint32_t> g_denom{1};

}  // namespace

extern "C" std::uint64_t mach_absolute_time() { return g_host_time.load(std::memory_order_relaxed); }

extern "C" int mach_timebase_info(HostTimebase* info) {
  info->numer = g_numer.load(std::memory_order_relaxed);
  info->denom = g_denom.load(std::memory_order_relaxed);
  return 0;
}

namespace vmhost {

void SetHostTime(std::uint64_t ticks) { g_host_time.store(ticks, std::memory_order_relaxed); }

void AdvanceHostTime(std::uint64_t ticks) { g_host_time.fetch_add(ticks, std::memory_order_relaxed); }

std::uint64_t HostTime() { return g_host_time.load(std::memory_order_relaxed); }

void SetTimebase(std::uint32_t numer, std::uint32_t denom) {
  g_numer.store(numer, std::memory_order_relaxed);
  g_denom.store(denom, std::memory_order_relaxed);
}

}  // namespace vmhost
