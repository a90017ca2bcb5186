#pragma once

// A busy machine for the real-time benchmarks: one thread per core spinning at normal
// priority, as a build or a screen share would keep them, plus one thread that
// allocates, touches and frees blocks of memory of changing sizes (small ones from the
// allocator's arenas, large ones mapped and unmapped, which also takes the process's
// address-space lock), as a browser with many tabs would. The load runs from
// construction to destruction.
//
//     {
//         qx::testing::MachineLoad load;          // std::thread::hardware_concurrency() spinners
//         std::this_thread::sleep_for(30s);       // measure meanwhile
//     }
//
// And the order statistics the benchmarks print.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <pthread.h>

namespace qx::testing {

class MachineLoad {
public:
    explicit MachineLoad(unsigned spinners = std::max(1U, std::thread::hardware_concurrency())) {
        for (unsigned i = 0; i < spinners; ++i) {
            threads_.emplace_back([this] {
                pthread_setname_np(pthread_self(), "qx-load-spin");
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
        }
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "qx-load-alloc");
            std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
            std::vector<std::unique_ptr<char[]>> held(64);
            std::size_t slot = 0;
            while (!stop_.load(std::memory_order_relaxed)) {
                seed ^= seed << 13U;
                seed ^= seed >> 7U;
                seed ^= seed << 17U;
                // 64 bytes to 4 MiB, spread evenly over the powers of two.
                const std::size_t size = std::size_t{64} << (seed % 17U);
                auto block = std::make_unique<char[]>(size);
                std::memset(block.get(), static_cast<int>(seed & 0xFFU), size);
                held[slot] = std::move(block);  // frees what the slot held
                slot = (slot + 1) % held.size();
            }
        });
    }
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;
    ~MachineLoad() {
        stop_.store(true, std::memory_order_relaxed);
        for (auto& t : threads_) t.join();
    }

    [[nodiscard]] std::size_t threads() const { return threads_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Median, 99th percentile and maximum of some figures (zeros when there are none).
struct Spread {
    double median = 0.0;
    double p99 = 0.0;
    double max = 0.0;
    std::size_t count = 0;
};

[[nodiscard]] inline Spread spread_of(std::vector<double> v) {
    Spread s;
    s.count = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
        return v[std::min(i, v.size() - 1)];
    };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.max = v.back();
    return s;
}

}  // namespace qx::testing
