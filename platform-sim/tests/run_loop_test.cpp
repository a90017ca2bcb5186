#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "simplat/world.hpp"

namespace simplat {
namespace {

using namespace std::chrono_literals;

TEST(MainRunLoop, RunsPerformedWorkOnlyWhileItTurnsInOrderOnTheTurningThread) {
    World world;  // virtual time: the loop keeps its own, real, time
    ASSERT_TRUE(World::is_main_thread());
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    const auto loop = world.main_run_loop();
    loop->perform([&] {
        ran.push_back(1);
        threads.push_back(std::this_thread::get_id());
    });
    loop->perform([&] { ran.push_back(2); });
    world.run_until_idle();
    world.advance(1s);
    EXPECT_TRUE(ran.empty());  // driving the world does not turn the loop

    loop->run_for(0ns);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});

    // Work performed from another thread while the loop turns runs within that turn.
    std::atomic<bool> late{false};
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        loop->perform([&] { late = true; });
    });
    const auto start = std::chrono::steady_clock::now();
    loop->run_for(300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    other.join();
    EXPECT_TRUE(late);
    EXPECT_GE(took, 300ms);  // a turn lasts as long as asked
    EXPECT_EQ(loop->turns(), 2u);
    EXPECT_EQ(loop->last_turn(), 300ms);
}

TEST(MainRunLoop, OnlyTheProcesssFirstThreadIsTheMainThread) {
    bool other = true;
    std::thread([&] { other = World::is_main_thread(); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(World::is_main_thread());
}

}  // namespace
}  // namespace simplat
