#include "qx/realtime_priority.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <sched.h>

namespace {

using qx::RealtimeRole;

// The calling thread's policy (without the reset-on-fork flag) and priority, as the
// kernel has them (pthread_getschedparam may answer from what glibc noted earlier).
struct Scheduling {
    int policy = -1;
    int priority = -1;
};

Scheduling scheduling_now() {
    Scheduling s;
    sched_param param{};
    s.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_getparam(0, &param);
    s.priority = param.sched_priority;
    return s;
}

// Runs `body` on a new thread, which starts at normal priority.
template <class Body>
void on_new_thread(Body body) {
    std::thread(body).join();
}

TEST(RealtimePriority, AGrantedThreadRunsFifoAtItsRolesPriorityAndItsChildrenDoNot) {
    struct Case {
        RealtimeRole role;
        int priority;
    };
    for (const Case c : {Case{RealtimeRole::audio_io, 10}, Case{RealtimeRole::runtime, 5}}) {
        on_new_thread([&] {
            const bool granted = qx::raise_to_realtime_priority(c.role);
            const Scheduling now = scheduling_now();
            if (!granted) {
                // Refused (no privilege here): nothing changed.
                EXPECT_EQ(now.policy, SCHED_OTHER);
                return;
            }
            EXPECT_EQ(now.policy, SCHED_FIFO);
            EXPECT_EQ(now.priority, c.priority);
            // A thread it starts (a pool's worker, say) is back at normal priority.
            Scheduling child;
            on_new_thread([&] { child = scheduling_now(); });
            EXPECT_EQ(child.policy, SCHED_OTHER);
            EXPECT_EQ(child.priority, 0);
        });
    }
}

TEST(RealtimePriority, NothingChangesWhileItIsNotAllowed) {
    qx::set_realtime_priority_allowed(false);
    on_new_thread([] {
        EXPECT_FALSE(qx::raise_to_realtime_priority(RealtimeRole::audio_io));
        EXPECT_EQ(scheduling_now().policy, SCHED_OTHER);
    });
    qx::set_realtime_priority_allowed(true);
}

}  // namespace
