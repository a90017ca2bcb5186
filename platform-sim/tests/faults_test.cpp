/*
 * Checks that failures planted in the simulated world hit exactly the calls they are aimed at. The
 * tests plant a fault by call, by selector or by both, make the calls, and check that the world
 * works normally once the fault is used up or cleared. The last test reads the call log, where a
 * failed call appears beside successful ones with its status and time.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "sim_fixture.hpp"

namespace simplat {
namespace {

using namespace std::chrono_literals;
using testing::global;
using testing::read;

// Answers kOk and leaves its buffers alone, since the tests here only need cycles to be counted,
// not sound.
Status silent(ObjectId, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList*, const TimeStamp*, void*) {
    return Status::kOk;
}

class FaultsTest : public ::testing::Test {
protected:
    World world;
    // Declared after world because its initialiser calls world, and members are built in the order
    // they are declared.
    const ObjectId dev = world.add_device({.uid = "out", .name = "Out", .output_channels = 2});
};

TEST_F(FaultsTest, AFaultForASelectorFailsThatPropertyNTimesAndNothingElse) {
    world.inject_failure({.selector = prop::kAlive, .status = Status::kBadObject, .times = 2});
    Status status{};
    for (int i = 0; i < 2; ++i) {
        read<std::uint32_t>(world, dev, global(prop::kAlive), &status);
        EXPECT_EQ(status, Status::kBadObject);
        // Other properties, and calls without a property, are untouched meanwhile.
        EXPECT_EQ(read<double>(world, dev, global(prop::kNominalRate)), 48000.0);
    }
    // Both planted failures are used up, so the third read gets the real value.
    EXPECT_EQ(read<std::uint32_t>(world, dev, global(prop::kAlive), &status), 1u);
    EXPECT_EQ(status, Status::kOk);
}

TEST_F(FaultsTest, ARaisingFaultThrowsInsteadOfAnsweringAndLeavesTheWorldAsItWas) {
    IoProcId id = 0;
    world.inject_failure({.call = Call::kCreateIoProc, .times = 2, .raise = true});
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW((void)world.create_io_proc(dev, &silent, nullptr, &id), std::runtime_error);
    }
    // A throwing call must not write its out parameter: id still holds the 0 it started with.
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(world.create_io_proc(dev, &silent, nullptr, &id), Status::kOk);
    ASSERT_EQ(world.start_io(dev, id), Status::kOk);
    world.advance(100ms);
    EXPECT_GT(world.cycles(dev), 0u);
}

TEST_F(FaultsTest, AFaultForACallFailsItWithoutDoingAnything) {
    IoProcId id = 0;
    ASSERT_EQ(world.create_io_proc(dev, &silent, nullptr, &id), Status::kOk);
    // With no times given the fault serves one call, so the first start_io fails and the second
    // succeeds.
    world.inject_failure({.call = Call::kStartIo, .status = static_cast<Status>(fourcc("nope"))});
    EXPECT_EQ(world.start_io(dev, id), Status::kIllegalOperation);
    world.advance(100ms);
    EXPECT_EQ(world.cycles(dev), 0u);
    EXPECT_EQ(world.start_io(dev, id), Status::kOk);
    world.advance(100ms);
    EXPECT_GT(world.cycles(dev), 0u);

    // A call and a selector together: only that call on that property.
    world.inject_failure({.call = Call::kSetPropertyData, .selector = prop::kNominalRate,
                          .status = Status::kUnspecified});
    // Same property but a different call, so this neither fails nor uses up the fault meant for
    // the write below.
    EXPECT_TRUE(world.has_property(dev, global(prop::kNominalRate)));
    EXPECT_EQ(testing::write(world, dev, global(prop::kNominalRate), 44100.0), Status::kUnspecified);
    EXPECT_EQ(read<double>(world, dev, global(prop::kNominalRate)), 48000.0);

    world.inject_failure({.call = Call::kHasProperty, .times = 5});
    EXPECT_FALSE(world.has_property(dev, global(prop::kName)));
    // One of the five failures is spent; clearing drops the other four, or the next query would
    // still answer false.
    world.clear_failures();
    EXPECT_TRUE(world.has_property(dev, global(prop::kName)));
}

TEST_F(FaultsTest, TheCallLogRecordsEachCallWithItsResultAndTime) {
    world.clear_calls();
    world.inject_failure({.call = Call::kGetPropertyData, .status = Status::kUnspecified});
    read<std::uint32_t>(world, dev, global(prop::kAlive));
    world.advance(5ms);
    read<std::uint32_t>(world, dev, {prop::kStreams, scope::kOutput, 0});
    IoProcId id = 0;
    world.create_io_proc(dev, &silent, nullptr, &id);
    const auto log = world.calls();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].call, Call::kGetPropertyData);
    EXPECT_EQ(log[0].object, dev);
    EXPECT_EQ(log[0].address.selector, prop::kAlive);
    EXPECT_EQ(log[0].status, Status::kUnspecified);
    EXPECT_EQ(log[1].address, (PropertyAddress{prop::kStreams, scope::kOutput, 0}));
    EXPECT_EQ(log[1].status, Status::kOk);
    // The failed read was logged before the 5 ms advance and the second read after it, at one unit
    // per nanosecond.
    EXPECT_EQ(log[1].host_time - log[0].host_time, 5'000'000u);
    EXPECT_EQ(log[2].call, Call::kCreateIoProc);
    world.clear_calls();
    EXPECT_TRUE(world.calls().empty());
}

}  // namespace
}  // namespace simplat
