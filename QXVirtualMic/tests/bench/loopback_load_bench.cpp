// The virtual microphone under load: the simulated world in real time with its loopback
// pair carried by the real plug-in (in its test host), a player writing a ramp into the
// feed on every cycle and a meeting application's procedure reading the microphone,
// measured alone and then with the machine loaded (one spinning thread per core and one
// allocating and freeing memory; testing/machine_load.hpp). For each stretch and device
// it prints how late the cycles ran against the device's clock (median, 99th percentile,
// maximum, ms) and how many came more than one buffer period late, and for the
// microphone the frames lost between the feed and it: ramp values it never heard, and
// values it heard twice or out of order.
//
// The world runs the cycles of both devices on its one I/O thread in time order, so a
// late feed cycle is never overtaken by the microphone's: here frames can only be lost
// when the cycles fall behind by more than the plug-in's ring holds (0.68 s). Lateness
// is what the load changes.
//
// /0: the world's driver and I/O threads at normal priority; /1: they ask for SCHED_FIFO,
// as a system's audio I/O threads have it (permitted here as root; refused elsewhere,
// which leaves /1 as /0).
//
// Environment: QX_BENCH_VMIC_S, seconds of each stretch (default 20).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qx/testing/machine_load.hpp"
#include "simplat/host_clock.hpp"
#include "simplat/world.hpp"
#include "vmsim/plugin_loopback.hpp"


namespace {

using namespace std::chrono_literals;
using simplat::BufferList;
using simplat::ObjectId;
using simplat::Status;
using simplat::TimeStamp;

constexpr std::uint32_t kBufferFrames = 512;  // the world's default I/O buffer
constexpr double kPeriodMs = kBufferFrames * 1000.0 / 48000.0;

// How late each cycle of one device ran (ms), in room fixed before the run.
class Lateness {
public:
    explicit Lateness(std::size_t room) : ms_(room) {}
    // On the I/O thread: the cycle due at host time `due` runs now.
    void note(std::uint64_t due) noexcept {
        const std::uint64_t now = simplat::host_clock::now();
        const double late = now > due ? static_cast<double>(simplat::host_clock::ticks_to_ns(now - due)) / 1e6 : 0.0;
        const std::size_t i = size_.fetch_add(1, std::memory_order_relaxed);
        if (i < ms_.size()) ms_[i] = late;
    }
    [[nodiscard]] std::size_t size() const { return std::min(size_.load(std::memory_order_acquire), ms_.size()); }
    [[nodiscard]] std::vector<double> between(std::size_t from, std::size_t to) const {
        return {ms_.begin() + static_cast<std::ptrdiff_t>(from), ms_.begin() + static_cast<std::ptrdiff_t>(to)};
    }

private:
    std::vector<double> ms_;
    std::atomic<std::size_t> size_{0};
};

// Plays 1, 2, 3, ... into the feed, one value per frame.
struct Player {
    Lateness lateness;
    float last = 0;  // I/O thread only
    static Status proc(ObjectId, const TimeStamp* now, const BufferList*, const TimeStamp*, BufferList* output,
                       const TimeStamp*, void* client) {
        auto* self = static_cast<Player*>(client);
        self->lateness.note(now->host_time);
        const simplat::Buffer& b = output->buffers[0];
        auto* data = static_cast<float*>(b.data);
        for (std::uint32_t f = 0; f < b.bytes / (4 * b.channels); ++f) {
            // Whole numbers stay exact in a float up to 2^24; wrap well before.
            self->last = self->last >= 8'000'000.0F ? 1.0F : self->last + 1.0F;
            data[f * b.channels] = self->last;
        }
        return Status::kOk;
    }
};

// Reads the microphone and counts what of the ramp it missed.
struct Listener {
    Lateness lateness;
    float previous = 0;                         // the last ramp value heard; I/O thread only
    std::atomic<std::uint64_t> missed{0};       // ramp values never heard
    std::atomic<std::uint64_t> disordered{0};   // values heard again or out of order
    std::atomic<std::uint64_t> heard{0};        // ramp values heard
    static Status proc(ObjectId, const TimeStamp* now, const BufferList* input, const TimeStamp*, BufferList*,
                       const TimeStamp*, void* client) {
        auto* self = static_cast<Listener*>(client);
        self->lateness.note(now->host_time);
        if (input == nullptr) return Status::kOk;
        const simplat::Buffer& b = input->buffers[0];
        const auto* data = static_cast<const float*>(b.data);
        for (std::uint32_t f = 0; f < b.bytes / (4 * b.channels); ++f) {
            const float v = data[f * b.channels];
            if (v == 0.0F) continue;  // silence: counted once the ramp resumes
            self->heard.fetch_add(1, std::memory_order_relaxed);
            if (self->previous != 0.0F) {
                if (v == 1.0F && self->previous >= 8'000'000.0F) {
                    // the ramp wrapped
                } else if (v > self->previous) {
                    self->missed.fetch_add(static_cast<std::uint64_t>(v - self->previous - 1.0F),
                                           std::memory_order_relaxed);
                } else {
                    self->disordered.fetch_add(1, std::memory_order_relaxed);
                }
            }
            self->previous = v;
        }
        return Status::kOk;
    }
};

void print_lateness(const char* device, const std::vector<double>& ms) {
    const auto s = qx::testing::spread_of(ms);
    const auto over = std::count_if(ms.begin(), ms.end(), [](double v) { return v > kPeriodMs; });
    std::printf("    %-10s cycles median %6.2f  p99 %6.2f  max %7.2f ms late   over a period (%.1f ms): %ld of %zu\n",
                device, s.median, s.p99, s.max, kPeriodMs, static_cast<long>(over), s.count);
}

void BM_VirtualMicUnderLoad(benchmark::State& state) {
    const char* env = std::getenv("QX_BENCH_VMIC_S");
    const double stretch_s = env ? std::max(1.0, std::atof(env)) : 20.0;
    const bool priority = state.range(0) != 0;
    for (auto _ : state) {
        auto loopback = vmsim::PluginLoopback::Load(QX_VMIC_BUNDLE_DIR);
        if (!loopback) {
            state.SkipWithError(loopback.error().c_str());
            return;
        }
        const auto room = static_cast<std::size_t>((2 * stretch_s + 10) * 48000 / kBufferFrames) + 1024;
        Player player{Lateness(room)};
        Listener listener{Lateness(room)};
        std::array<std::uint64_t, 3> lost_alone{};  // never heard, heard again or out of order, heard
        std::array<std::uint64_t, 3> lost_loaded{};
        std::size_t load_threads = 0;
        std::array<std::size_t, 2> feed_at{};
        std::array<std::size_t, 2> mic_at{};
        std::array<std::size_t, 2> feed_end{};
        std::array<std::size_t, 2> mic_end{};
        {
            simplat::World world({.real_time = true, .realtime_priority = priority});
            const simplat::LoopbackPair pair = world.add_loopback_pair({.backend = *loopback});
            simplat::IoProcId play{};
            simplat::IoProcId hear{};
            if (world.create_io_proc(pair.mic, &Listener::proc, &listener, &hear) != Status::kOk ||
                world.create_io_proc(pair.feed, &Player::proc, &player, &play) != Status::kOk ||
                world.start_io(pair.mic, hear) != Status::kOk || world.start_io(pair.feed, play) != Status::kOk) {
                state.SkipWithError("the loopback pair did not start");
                return;
            }
            std::this_thread::sleep_for(1s);  // both running
            const auto measure = [&](int k, std::array<std::uint64_t, 3>& lost) {
                const std::uint64_t missed0 = listener.missed.load();
                const std::uint64_t disordered0 = listener.disordered.load();
                const std::uint64_t heard0 = listener.heard.load();
                feed_at[k] = player.lateness.size();
                mic_at[k] = listener.lateness.size();
                std::this_thread::sleep_for(std::chrono::duration<double>(stretch_s));
                feed_end[k] = player.lateness.size();
                mic_end[k] = listener.lateness.size();
                lost = {listener.missed.load() - missed0, listener.disordered.load() - disordered0,
                        listener.heard.load() - heard0};
            };
            measure(0, lost_alone);
            {
                qx::testing::MachineLoad load;
                load_threads = load.threads();
                measure(1, lost_loaded);
            }
            (void)world.stop_io(pair.feed, play);
            (void)world.stop_io(pair.mic, hear);
        }
        if ((*loopback)->first_failure() != hal::kOk) state.SkipWithError("a plug-in cycle failed");
        std::printf("\nworld's I/O threads: %s; %u cores; load: %zu threads\n",
                    priority ? "real-time priority asked for" : "normal priority", std::thread::hardware_concurrency(),
                    load_threads);
        const char* names[2] = {"alone", "loaded"};
        for (int k = 0; k < 2; ++k) {
            const auto& lost = k == 0 ? lost_alone : lost_loaded;
            std::printf("%s (%.1f s):\n", names[k], stretch_s);
            const auto feed_ms = player.lateness.between(feed_at[k], feed_end[k]);
            const auto mic_ms = listener.lateness.between(mic_at[k], mic_end[k]);
            print_lateness("feed", feed_ms);
            print_lateness("microphone", mic_ms);
            std::printf("    lost       %llu frames never heard, %llu heard again or out of order (of %llu heard)\n",
                        static_cast<unsigned long long>(lost[0]), static_cast<unsigned long long>(lost[1]),
                        static_cast<unsigned long long>(lost[2]));
            const std::string p = names[k];
            state.counters[p + "_feed_late_p99_ms"] = qx::testing::spread_of(feed_ms).p99;
            state.counters[p + "_mic_late_p99_ms"] = qx::testing::spread_of(mic_ms).p99;
            state.counters[p + "_mic_late_max_ms"] = qx::testing::spread_of(mic_ms).max;
            state.counters[p + "_lost_frames"] = static_cast<double>(lost[0] + lost[1]);
        }
    }
}

BENCHMARK(BM_VirtualMicUnderLoad)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
