// The pacer on the real monotonic clock: these tests look at the times the stand-in
// recorded, with margins wide enough for a loaded machine and the sanitizers.

#include <algorithm>
#include <cstring>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qx/realtime_priority.hpp"
#include "qx/testing/eventually.hpp"
#include "qx/testing/log_capture.hpp"
#include "standin_fixture.hpp"

namespace qx::aoq::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The thread id of the pacer ("qxaq.pacer"), none while there is none.
std::optional<pid_t> pacer_tid() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "qxaq.pacer") return static_cast<pid_t>(std::stoi(task.path().filename()));
    }
    return std::nullopt;
}

// How a thread is scheduled, in the words of the pacer's log line; "ordinary" is the
// nice value of the thread calling this (which the threads it starts inherit).
std::string scheduling_of(pid_t tid) {
    const int policy = ::sched_getscheduler(tid);
    sched_param param{};
    (void)::sched_getparam(tid, &param);
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    const int inherited = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (policy == (SCHED_FIFO | SCHED_RESET_ON_FORK)) return "real-time " + std::to_string(param.sched_priority);
    if (policy == SCHED_OTHER && nice != inherited) return "nice " + std::to_string(nice);
    if (policy == SCHED_OTHER) return "ordinary";
    return "policy " + std::to_string(policy);
}

// Whether a thread made now may take a real-time class (asked on a scratch thread).
bool realtime_permitted() {
    bool permitted = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = qx::kRealtimePriority;
        permitted = ::sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    }).join();
    return permitted;
}

// Takes the capability to raise scheduling priorities out of the calling thread's
// effective set (threads it starts inherit that); false when the call failed.
bool drop_sys_nice_on_this_thread() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    return ::syscall(SYS_capset, &header, data) == 0;
}

class Pacer : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        ConnectArgs args;
        const QXAqCallbacks none{};
        ASSERT_EQ(qxaq_session_connect(&args.params, &none, &session_), 0) << last_error();
    }
    void TearDown() override {
        qxaq_session_destroy(session_);
        StandinTest::TearDown();
    }

    std::vector<aoq_standin::Call> pushes() const { return sdk().calls("pushAudioExternalStreamData"); }

    // Waits until `n` frames have left.
    void wait_for_pushes(std::size_t n) const {
        ASSERT_TRUE(::qx::testing::eventually([&] { return pushes().size() >= n; }));
    }

    static std::vector<std::int16_t> samples_of(const aoq_standin::Call& push) {
        std::vector<std::int16_t> out(push.bytes.size() / 2);
        std::memcpy(out.data(), push.bytes.data(), out.size() * 2);
        return out;
    }

    QXAqSession* session_ = nullptr;
};

TEST_F(Pacer, SendsTwentyMillisecondFramesOfSilenceUntilPrimed) {
    ASSERT_EQ(qxaq_session_start_audio(session_), 0);
    wait_for_pushes(10);
    std::vector<std::int16_t> pcm(959);
    std::iota(pcm.begin(), pcm.end(), std::int16_t{1});
    ASSERT_EQ(qxaq_session_push_pcm(session_, pcm.data(), 959), 0);
    const std::size_t before = pushes().size();
    wait_for_pushes(before + 5);
    // 959 samples never prime: every frame so far is silence.
    for (const auto& p : pushes()) {
        EXPECT_EQ(p.bytes, std::vector<std::uint8_t>(640, 0));
    }
    const std::int16_t last = 960;
    ASSERT_EQ(qxaq_session_push_pcm(session_, &last, 1), 0);
    const std::size_t primed_from = pushes().size();
    wait_for_pushes(primed_from + 4);
    qxaq_session_destroy(session_);
    session_ = nullptr;

    const auto all = pushes();
    // Each frame: 640 bytes, 320 samples of 2 bytes, mono, 16000 Hz, numbered in order,
    // on the stream "orvandelle".
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].ints, (std::vector<std::int64_t>{640, 320, 2, 1, 16000, static_cast<std::int64_t>(i)}));
        EXPECT_EQ(all[i].texts, std::vector<std::string>{"orvandelle"});
    }
    // The 960 samples leave as three frames in order, then silence again.
    std::vector<std::int16_t> sent;
    for (const auto& p : all) {
        const auto s = samples_of(p);
        if (std::any_of(s.begin(), s.end(), [](std::int16_t v) { return v != 0; })) sent.insert(sent.end(), s.begin(), s.end());
    }
    std::vector<std::int16_t> expected(960);
    std::iota(expected.begin(), expected.end(), std::int16_t{1});
    EXPECT_EQ(sent, expected);

    // Frames leave on a 20 ms schedule: over the run the mean spacing is 20 ms, and the
    // schedule is absolute, so it does not drift by the time each frame takes.
    const auto span = all.back().at - all.front().at;
    const double mean_ms = std::chrono::duration<double, std::milli>(span).count() / static_cast<double>(all.size() - 1);
    EXPECT_GT(mean_ms, 17.0);
    EXPECT_LT(mean_ms, 30.0);
}

TEST_F(Pacer, AfterAStallItDoesNotBurstTheMissedFrames) {
    ASSERT_EQ(qxaq_session_start_audio(session_), 0);
    wait_for_pushes(3);
    sdk().stall_next_push(400ms);  // 20 periods
    const std::size_t stalled = pushes().size();
    wait_for_pushes(stalled + 12);
    qxaq_session_destroy(session_);
    session_ = nullptr;

    const auto all = pushes();
    const auto stall = std::find_if(all.begin() + 1, all.end(), [&](const auto& p) {
        return p.at - (&p - 1)->at >= 390ms;
    });
    ASSERT_NE(stall, all.end()) << "no stall seen";
    // The stalled frame's successor leaves as soon as the stall ends, and the schedule
    // restarts from there: the n-th frame after it never leaves before n periods have
    // passed (a frame may be late, never early), so the 20 frames missed meanwhile are
    // not sent in a burst.
    EXPECT_LT(stall->at - (stall - 1)->at, 460ms);
    const auto resumed = stall->at;
    for (auto it = stall + 1; it != all.end(); ++it) {
        const auto n = it - stall;
        EXPECT_GE(it->at - resumed, n * 20ms - 5ms) << "frame " << (it - all.begin()) << " was part of a burst";
    }
}

TEST_F(Pacer, AsksToRunAheadOfOrdinaryThreadsAndSaysOnceWhatItGot) {
    // As made by this process (which may raise priorities, or may not), then by a thread
    // that may not: each pacer logs one line, which says how it really runs.
    const bool permitted = realtime_permitted();
    for (const bool without_privilege : {false, true}) {
        SCOPED_TRACE(without_privilege ? "started without the capability" : "started as the process may");
        if (without_privilege && session_ == nullptr) {
            ConnectArgs args;
            const QXAqCallbacks none{};
            ASSERT_EQ(qxaq_session_connect(&args.params, &none, &session_), 0) << last_error();
        }
        qx::testing::LogCapture logs;
        std::int32_t started = -1;
        bool dropped = false;
        std::thread starter([&] {
            if (without_privilege) dropped = drop_sys_nice_on_this_thread();
            started = qxaq_session_start_audio(session_);
        });
        starter.join();
        ASSERT_EQ(started, 0) << last_error();
        wait_for_pushes(pushes().size() + 3);  // the pacer runs whatever it was granted

        const auto tid = pacer_tid();
        ASSERT_TRUE(tid.has_value());
        const auto lines = logs.find("pacer priority");
        ASSERT_EQ(lines.size(), 1u);
        const std::string* granted = lines[0].field("granted");
        ASSERT_NE(granted, nullptr);
        EXPECT_EQ(*granted, scheduling_of(*tid));
        std::printf("pacer %s: %s\n", without_privilege ? "without the capability" : "as the process may",
                    granted->c_str());
        // Real-time as the audio threads have it: FIFO at their priority, and what the
        // pacer might start begins at normal priority.
        const std::string realtime = "real-time " + std::to_string(qx::kRealtimePriority);
        if (!without_privilege && permitted) {
            EXPECT_EQ(*granted, realtime);
        }
        if (without_privilege && dropped) {
            EXPECT_EQ(*granted, "ordinary");
            // The refusal says why (a raised nice value without the privilege: EACCES).
            ASSERT_NE(lines[0].field("errno"), nullptr);
            EXPECT_EQ(*lines[0].field("errno"), std::to_string(EACCES));
        }

        qxaq_session_destroy(session_);
        session_ = nullptr;
        sdk().reset();
    }
}

// The pacer asks through the process's one door for real-time priority: where that says
// no (real-time priority not allowed, or withdrawn by the CPU-limit guard), it runs at
// the raised nice value instead.
TEST_F(Pacer, GetsNoRealTimePriorityWhereTheProcessGivesNone) {
    qx::set_realtime_priority_allowed(false);
    struct Allow {
        ~Allow() { qx::set_realtime_priority_allowed(true); }
    } allow_again;
    qx::testing::LogCapture logs;
    ASSERT_EQ(qxaq_session_start_audio(session_), 0) << last_error();
    wait_for_pushes(pushes().size() + 3);  // the pacer has asked by its first frame
    const auto tid = pacer_tid();
    ASSERT_TRUE(tid.has_value());
    const auto lines = logs.find("pacer priority");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_NE(lines[0].field("granted"), nullptr);
    EXPECT_EQ(*lines[0].field("granted"), scheduling_of(*tid));
    EXPECT_EQ(::sched_getscheduler(*tid) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
}

}  // namespace
}  // namespace qx::aoq::testing
