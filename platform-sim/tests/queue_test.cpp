/*
 * Exercises a serial work queue in worlds on virtual and on real time. On virtual time nothing
 * runs when it is scheduled: a test queues blocks, drives the world with run_until_idle or
 * advance, or enters the queue with sync, and then checks what ran and at which virtual
 * millisecond. Where a deadline has to pass while the queue is held, a second thread advances the
 * world from inside a sync block. The last test has no driving call and waits on a future instead.
 */
#include "simplat/queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simplat/world.hpp"

namespace simplat {
namespace {

using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
protected:
    // Milliseconds since the test's world started.
    double ms() const { return static_cast<double>(world.now_ns() - start) / 1e6; }

    // Must stay first: members initialise in declaration order, and the queue and the start time
    // are both taken from the world.
    World world;
    std::shared_ptr<Queue> queue = world.make_queue("test");
    std::uint64_t start = world.now_ns();
};

TEST_F(QueueTest, AsyncBlocksRunInOrderOnlyWhenTheWorldRuns) {
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        queue->async([&, i] { order.push_back(i); });
    }
    EXPECT_TRUE(order.empty());
    world.run_until_idle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(QueueTest, AfterFiresAtItsDeadlineOnTheVirtualClock) {
    std::vector<double> fired;
    queue->after(200ms, [&] { fired.push_back(ms()); });
    world.advance(199ms);
    EXPECT_TRUE(fired.empty());
    // The clock now stands at exactly 200 ms, so a deadline counts as reached when the clock
    // equals it.
    world.advance(1ms);
    EXPECT_EQ(fired, (std::vector<double>{200.0}));
}

TEST_F(QueueTest, CancelledWorkNeverRunsAndCancelSaysWhetherItWasWaiting) {
    bool ran = false;
    Work work = queue->after(10ms, [&] { ran = true; });
    EXPECT_TRUE(work.cancel());
    EXPECT_FALSE(work.cancel());
    world.advance(1s);
    EXPECT_FALSE(ran);

    // Cancelled after it fell due but before its block ran: still does not run.
    Work late = queue->after(10ms, [&] { ran = true; });
    queue->sync([&] {
        // The deadline passes while the queue is held; the block waits behind this one.
        std::thread([&] { world.advance(20ms); }).join();
        EXPECT_TRUE(late.cancel());
    });
    world.run_until_idle();
    EXPECT_FALSE(ran);
}

TEST_F(QueueTest, TimerRepeatsUntilCancelledOrDropped) {
    std::vector<double> ticks;
    Timer timer = queue->timer(2s, 2s, [&] { ticks.push_back(ms()); });
    world.advance(7s);
    // Each tick sees its own deadline, not the 7000 ms where the advance ends; the next one, 8000,
    // lies beyond it.
    EXPECT_EQ(ticks, (std::vector<double>{2000.0, 4000.0, 6000.0}));
    timer.cancel();
    EXPECT_FALSE(timer.active());
    world.advance(10s);
    EXPECT_EQ(ticks.size(), 3u);

    int dropped_ticks = 0;
    {
        Timer scoped = queue->timer(1s, 1s, [&] { ++dropped_ticks; });
        world.advance(1s);
    }
    // Leaving the scope destroyed the timer. Had it lived on, five more deadlines would have
    // brought the count to 6.
    world.advance(5s);
    EXPECT_EQ(dropped_ticks, 1);
}

TEST_F(QueueTest, TimerTicksThatPileUpBehindABusyQueueCoalesce) {
    int ticks = 0;
    Timer timer = queue->timer(1ms, 1ms, [&] { ++ticks; });
    queue->sync([&] {
        // Ten deadlines pass while the queue is held: one tick waits, the rest merge into it.
        std::thread([&] { world.advance(10ms); }).join();
    });
    world.run_until_idle();
    EXPECT_EQ(ticks, 1);
}

TEST_F(QueueTest, SyncRunsAfterEarlierBlocksAndRefusesItsOwnQueue) {
    std::vector<std::string> order;
    queue->async([&] { order.push_back("async"); });
    queue->sync([&] { order.push_back("sync"); });
    EXPECT_EQ(order, (std::vector<std::string>{"async", "sync"}));

    bool threw = false;
    queue->async([&] {
        EXPECT_TRUE(queue->is_current());
        try {
            // The running block occupies the queue, so waiting here for another block to finish
            // could never end; sync throws instead.
            queue->sync([] {});
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    world.run_until_idle();
    EXPECT_TRUE(threw);
    EXPECT_FALSE(queue->is_current());
}

TEST_F(QueueTest, BlocksOfOneQueueNeverOverlapAcrossThreads) {
    // A sync caller and the thread driving the world both run blocks of the queue.
    int inside = 0;
    int overlaps = 0;
    auto body = [&] {
        // The counters are plain ints because the queue's serial order is their only protection. A
        // block entering while another is still inside would see 2.
        if (++inside > 1) {
            ++overlaps;
        }
        std::this_thread::yield();
        --inside;
    };
    for (int i = 0; i < 200; ++i) {
        queue->async(body);
    }
    std::thread caller([&] {
        for (int i = 0; i < 200; ++i) {
            queue->sync(body);
        }
    });
    world.run_until_idle();
    caller.join();
    world.run_until_idle();
    EXPECT_EQ(overlaps, 0);
}

TEST_F(QueueTest, AdvanceFromInsideABlockIsRefused) {
    bool threw = false;
    queue->async([&] {
        try {
            world.advance(1ms);
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    world.run_until_idle();
    EXPECT_TRUE(threw);
}

TEST(RealTimeQueue, TheDriverThreadRunsTimedWorkByItself) {
    World world(WorldOptions{.real_time = true});
    auto queue = world.make_queue("real");
    std::promise<std::uint64_t> fired;
    const std::uint64_t start = world.now_ns();
    queue->after(5ms, [&] { fired.set_value(world.now_ns()); });
    // Taking the future after scheduling is fine even if the block has already fired, since the
    // promise keeps the value.
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    // Only a lower bound holds in real time: 5 ms is 5,000,000 ns, and the block may run later.
    EXPECT_GE(result.get() - start, 5'000'000u);
    EXPECT_THROW(world.advance(1ms), std::logic_error);
}

}  // namespace
}  // namespace simplat
