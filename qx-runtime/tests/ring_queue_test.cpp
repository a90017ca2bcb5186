#include "qx/rt/detail/ring_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "qx/rt/buffer_pool.hpp"
#include "qx/testing/allocation_count.hpp"

namespace qx::rt {
namespace {

// First in, first out across wrap-arounds and growth (with the oldest value not at the
// start of the array when it grows), as a std::deque does it.
TEST(RingQueue, KeepsOrderAcrossWrapsAndGrowth) {
    detail::RingQueue<std::unique_ptr<std::string>> ring;
    std::deque<std::string> model;
    int next = 0;
    // Rounds of pushes and pops that move the head around before the queue grows.
    for (const auto& [pushes, pops] : {std::pair{5, 3}, {6, 2}, {9, 4}, {20, 25}, {3, 0}}) {
        for (int i = 0; i < pushes; ++i) {
            ring.push_back(std::make_unique<std::string>(std::to_string(next)));
            model.push_back(std::to_string(next++));
        }
        for (int i = 0; i < pops && !model.empty(); ++i) {
            EXPECT_EQ(*ring.front(), model.front());
            ring.pop_front();
            model.pop_front();
        }
        EXPECT_EQ(ring.size(), model.size());
    }
    detail::RingQueue<std::unique_ptr<std::string>> other;
    other.swap(ring);
    EXPECT_TRUE(ring.empty());
    for (; !model.empty(); model.pop_front()) {
        EXPECT_EQ(*other.front(), model.front());
        other.pop_front();
    }
    EXPECT_TRUE(other.empty());
}

// A steady flow within the room the queue once had takes no memory (a deque takes a
// block every few pushes), and neither do buffers that go round a pool.
TEST(RingQueue, ASteadyFlowAllocatesNothingAndPooledBuffersComeBack) {
    detail::RingQueue<std::vector<float>> ring;
    BufferPool<float> pool;
    for (int i = 0; i < 4; ++i) {
        std::vector<float> b = pool.take();
        b.assign(960, 0.5F);
        ring.push_back(std::move(b));
    }
    qx::testing::AllocationCount count;
    for (int i = 0; i < 1000; ++i) {
        pool.give_back(std::move(ring.front()));
        ring.pop_front();
        std::vector<float> b = pool.take();
        b.assign(960, 0.25F);
        ring.push_back(std::move(b));
    }
    EXPECT_EQ(count.value(), 0U);
}

}  // namespace
}  // namespace qx::rt
