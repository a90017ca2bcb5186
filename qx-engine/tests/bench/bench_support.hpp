#pragma once

// What the whole-session benchmarks share: the process's CPU time and resident memory,
// the CPU time and context switches of each thread (from /proc), a backend that counts
// the meeting audio it captures, and an event sink that counts events instead of
// keeping them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/audio/stream_counters.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "session_fixture.hpp"

namespace qx::engine::bench {

inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) / (1024.0 * 1024.0);
}

// One thread's figures at one moment.
struct ThreadSample {
    std::string name;
    double cpu_s = 0.0;              // on-CPU time so far
    std::uint64_t switches = 0;      // voluntary and involuntary context switches so far
};

// Every thread of the process by id. The CPU time comes from schedstat (nanoseconds)
// where the kernel has it, else from stat (clock ticks).
inline std::map<int, ThreadSample> sample_threads() {
    std::map<int, ThreadSample> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string tid_text = entry.path().filename().string();
        const int tid = std::atoi(tid_text.c_str());
        ThreadSample s;
        std::ifstream(entry.path() / "comm") >> s.name;
        std::uint64_t run_ns = 0;
        if (std::ifstream schedstat(entry.path() / "schedstat"); schedstat >> run_ns) {
            s.cpu_s = static_cast<double>(run_ns) / 1e9;
        } else {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The fields after the parenthesised name: state is field 3, utime 14, stime 15.
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            std::string field;
            std::uint64_t utime = 0;
            std::uint64_t stime = 0;
            for (int i = 3; i <= 15 && rest >> field; ++i) {
                if (i == 14) utime = std::stoull(field);
                if (i == 15) stime = std::stoull(field);
            }
            s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                s.switches += std::stoull(line.substr(line.find(':') + 1));
            }
        }
        out.emplace(tid, std::move(s));
    }
    return out;
}

// What the threads of one group did between two samples: threads that started in
// between count from zero; threads that ended in between are lost.
struct GroupUse {
    double cpu_s = 0.0;
    std::uint64_t switches = 0;
    int threads = 0;
};

template <class Classify>
std::map<std::string, GroupUse> use_by_group(const std::map<int, ThreadSample>& before,
                                             const std::map<int, ThreadSample>& after, Classify classify) {
    std::map<std::string, GroupUse> out;
    for (const auto& [tid, s] : after) {
        GroupUse& g = out[classify(s.name)];
        const auto was = before.find(tid);
        const bool same = was != before.end() && was->second.name == s.name;
        g.cpu_s += s.cpu_s - (same ? was->second.cpu_s : 0.0);
        g.switches += s.switches - (same ? was->second.switches : 0);
        ++g.threads;
    }
    return out;
}

// The fake backend (fast or at real time), counting the meeting audio it captures.
class CountingBackend final : public test::ForwardingBackend {
public:
    explicit CountingBackend(audio::FakeBackend::Options options)
        : ForwardingBackend(std::make_shared<audio::FakeBackend>(std::move(options))) {}
    std::shared_ptr<audio::StreamCounters> meeting;

    std::string debug() const override { return "CountingBackend"; }
    StreamResult open_meeting_capture(const audio::MeetingTarget& t, std::unique_ptr<audio::CaptureSink> s) override {
        meeting = s->counters();
        return inner->open_meeting_capture(t, std::move(s));
    }
};

inline double captured_seconds(const CountingBackend& backend) {
    return backend.meeting ? static_cast<double>(backend.meeting->frames.load()) / 48000.0 : 0.0;
}

// Waits until the backend has captured `seconds` of meeting audio.
inline void wait_for_audio(const CountingBackend& backend, double seconds) {
    using namespace std::chrono_literals;
    while (captured_seconds(backend) < seconds) std::this_thread::sleep_for(50ms);
}

// Counts the engine's events and drops them, so that hours of a session keep nothing.
class CountingEventSink final : public EventSink {
public:
    void emit(UiEvent) override { count_.fetch_add(1, std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> count_{0};
};

// An engine over a new store in `dir`, with the backend, the sink, fake credentials and
// the mock provider allowed; nullptr when the store does not open.
inline std::shared_ptr<Engine> bench_engine(const std::filesystem::path& dir, std::shared_ptr<audio::AudioBackend> backend,
                                            std::shared_ptr<EventSink> sink) {
    auto store = store::Store::open(dir / "qx.db");
    if (!store) return nullptr;
    EngineParts parts;
    parts.backend = std::move(backend);
    parts.store = *store;
    parts.credentials = std::make_shared<qx::testing::FakeCredentialStore>();
    parts.sink = std::move(sink);
    parts.options.mock_allowed = true;
    return std::make_shared<Engine>(std::move(parts), Settings::defaults());
}

}  // namespace qx::engine::bench
