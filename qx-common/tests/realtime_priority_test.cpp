#include "qx/realtime_priority.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "qx/testing/eventually.hpp"
#include "qx/testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using qx::testing::LogCapture;

// A thread's policy (without the reset-on-fork flag) and priority, as the kernel has
// them (pthread_getschedparam may answer from what glibc noted earlier). 0: the caller.
struct Scheduling {
    int policy = -1;
    int priority = -1;
};

Scheduling scheduling_of(pid_t tid = 0) {
    Scheduling s;
    sched_param param{};
    s.policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    sched_getparam(tid, &param);
    s.priority = param.sched_priority;
    return s;
}

// Runs `body` on a new thread, which starts at normal priority.
template <class Body>
void on_new_thread(Body body) {
    std::thread(body).join();
}

std::size_t outcome_lines(const LogCapture& log, std::string_view kind) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) {
        if (line.target != "qx::realtime") continue;
        if (const std::string* thread = line.field("thread"); thread && *thread == kind) ++n;
    }
    return n;
}

TEST(RealtimePriority, AGrantedThreadRunsFifoAndItsChildrenDoNotAndEachKindIsLoggedOnce) {
    LogCapture log;
    bool granted = false;
    // Two threads of one kind, one of another: one line per kind.
    for (const std::string_view kind : {"kind a", "kind a", "kind b"}) {
        on_new_thread([&] {
            granted = qx::raise_to_realtime_priority(kind);
            const Scheduling now = scheduling_of();
            if (!granted) {
                EXPECT_EQ(now.policy, SCHED_OTHER);  // refused: nothing changed
                return;
            }
            EXPECT_EQ(now.policy, SCHED_FIFO);
            EXPECT_EQ(now.priority, qx::kRealtimePriority);
            // A thread it starts (a pool's worker, say) is back at normal priority.
            Scheduling child;
            on_new_thread([&] { child = scheduling_of(); });
            EXPECT_EQ(child.policy, SCHED_OTHER);
            EXPECT_EQ(child.priority, 0);
        });
    }
    EXPECT_EQ(outcome_lines(log, "kind a"), 1u);
    EXPECT_EQ(outcome_lines(log, "kind b"), 1u);
    const auto said = log.find(granted ? "real-time priority granted" : "real-time priority refused");
    ASSERT_EQ(said.size(), 2u);
    if (!granted) {
        // The reason is the system's: the errno and its text.
        ASSERT_NE(said[0].field("errno"), nullptr);
        EXPECT_EQ(*said[0].field("errno"), std::to_string(EPERM));
    }
}

TEST(RealtimePriority, TheCpuLimitIsSetBeforeTheFirstThreadAsks) {
    on_new_thread([] { (void)qx::raise_to_realtime_priority("limit check"); });
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, 200'000u);  // microseconds
    EXPECT_GT(limit.rlim_max, limit.rlim_cur);
    EXPECT_NE(limit.rlim_max, RLIM_INFINITY);
}

TEST(RealtimePriority, NothingChangesWhileItIsNotAllowed) {
    qx::set_realtime_priority_allowed(false);
    on_new_thread([] {
        EXPECT_FALSE(qx::raise_to_realtime_priority("not allowed"));
        EXPECT_EQ(scheduling_of().policy, SCHED_OTHER);
    });
    qx::set_realtime_priority_allowed(true);
}

// Runs into RLIMIT_CPU (the process's whole CPU time) about a second from now; exit
// status 2: real-time priority was withdrawn instead.
[[noreturn]] void spin_past_the_process_cpu_limit() {
    qx::install_realtime_guard();
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    rusage used{};
    (void)getrusage(RUSAGE_SELF, &used);
    const rlim_t soft = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
    const rlimit cpu{soft, soft + 5};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) std::_Exit(3);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 4s) {
        if (qx::realtime_priority_withdrawn()) std::_Exit(2);
    }
    std::_Exit(1);
}

// SIGXCPU also comes from RLIMIT_CPU: that one is no real-time overrun and keeps its
// default, ending the process, with no priority withdrawn.
TEST(RealtimePriorityDeathTest, TheProcessCpuLimitStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(spin_past_the_process_cpu_limit(), ::testing::KilledBySignal(SIGXCPU), "");
}

// A real-time thread that spins past the soft limit is moved back to normal priority,
// and so is every other real-time thread; the withdrawal is logged once, the process
// lives, and later requests are refused. (Last here: it withdraws real-time priority
// for the rest of the process.)
TEST(RealtimePriority, AThreadThatSpinsPastTheLimitIsMovedBackWithTheOthersAndTheProcessLives) {
    LogCapture log;
    // A second real-time thread that only waits.
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> release{false};
    std::atomic<int> waiter_granted{-1};
    std::thread waiter([&] {
        waiter_granted = qx::raise_to_realtime_priority("waiter") ? 1 : 0;
        waiter_tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(qx::testing::eventually([&] { return waiter_tid != 0; }));

    bool granted = false;
    bool moved_back = false;
    std::chrono::steady_clock::duration spun{};
    on_new_thread([&] {
        granted = qx::raise_to_realtime_priority("spinner");
        if (!granted) return;
        // Spin without ever blocking; the guard limit only ends a test whose mend is gone.
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 20s) {
            if (scheduling_of().policy == SCHED_OTHER) {
                moved_back = true;
                break;
            }
        }
        spun = std::chrono::steady_clock::now() - start;
    });
    const Scheduling waiter_after = scheduling_of(waiter_tid);
    release = true;
    waiter.join();
    if (!granted) {
        GTEST_SKIP() << "real-time priority is not granted here (no privilege and no RLIMIT_RTPRIO allowance)";
    }
    EXPECT_TRUE(moved_back);
    EXPECT_GE(spun, 150ms);  // it did run past the soft limit first
    if (waiter_granted == 1) {
        EXPECT_EQ(waiter_after.policy, SCHED_OTHER);
    }
    EXPECT_TRUE(qx::realtime_priority_withdrawn());
    const std::string_view withdrawn = "real-time priority withdrawn: a thread ran too long without blocking";
    ASSERT_TRUE(qx::testing::eventually([&] { return !log.find(withdrawn).empty(); }));
    EXPECT_TRUE(log.contains(qx::log::Level::warn, "qx::realtime", withdrawn));
    // From now on no thread gets it.
    on_new_thread([] {
        EXPECT_FALSE(qx::raise_to_realtime_priority("after the limit"));
        EXPECT_EQ(scheduling_of().policy, SCHED_OTHER);
    });
    EXPECT_EQ(log.find(withdrawn).size(), 1u);
}

}  // namespace
