/*
 * Tests of how devices call their I/O procedures, first on a virtual clock and then in real time.
 * A test adds a device, creates and starts a procedure with a Client behind it, and lets time
 * pass; the procedure records what it saw in the Client and plays a ramp that shows up in the
 * audio the world kept. On the virtual clock, advance runs the cycles that are due, and the tests
 * read the Client without its lock once advance has returned. In real time the cycles run on their
 * own, so tests wait for a count under the lock and stop the procedure before they compare.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "sim_fixture.hpp"
#include "simplat/host_clock.hpp"

namespace simplat {
namespace {

using namespace std::chrono_literals;
using testing::global;
using testing::read;

// What an I/O procedure saw in one cycle.
struct Cycle {
    std::uint64_t host_time = 0;
    double input_sample_time = -1;
    std::uint64_t input_host_time = 0;
    // A copy of the samples, so that a test can look at them after the procedure has returned.
    std::vector<float> input;
    std::thread::id thread;
};

// The client of the test procedures: records every cycle, and plays a ramp counting the
// frames it has played (the same value in every channel).
struct Client {
    std::mutex mutex;
    std::vector<Cycle> cycles;      // guarded by mutex
    std::uint64_t played = 0;       // frames; I/O thread only
    World* world = nullptr;
    // Names the device that the procedure removes from inside its own cycle. It needs world to be
    // set; kNoObject leaves this off.
    ObjectId remove_on_cycle = kNoObject;
};

// Input and output may each be null for a device without that direction, but input_time is read
// either way and so must point to something.
Status record_and_play(ObjectId device, const TimeStamp* now, const BufferList* input, const TimeStamp* input_time,
                       BufferList* output, const TimeStamp*, void* client_ptr) {
    auto* client = static_cast<Client*>(client_ptr);
    Cycle cycle{now->host_time, input_time->sample_time, input_time->host_time, {}, std::this_thread::get_id()};
    if (input != nullptr) {
        // Only the first buffer is looked at, here and for output, so channels are expected
        // interleaved in one buffer.
        const Buffer& b = input->buffers[0];
        const auto* data = static_cast<const float*>(b.data);
        cycle.input.assign(data, data + b.bytes / sizeof(float));
    }
    if (output != nullptr) {
        const Buffer& b = output->buffers[0];
        auto* data = static_cast<float*>(b.data);
        // Bytes to frames: a stereo buffer of 3840 bytes holds 3840 / (4 * 2) = 480 frames.
        const std::uint32_t frames = b.bytes / (sizeof(float) * b.channels);
        for (std::uint32_t f = 0; f < frames; ++f, ++client->played) {
            for (std::uint32_t c = 0; c < b.channels; ++c) {
                // A float holds whole numbers exactly up to 2^24, far above the frame counts
                // played on the virtual clock, so those tests can compare the ramp for equality.
                data[f * b.channels + c] = static_cast<float>(client->played);
            }
        }
    }
    {
        // The lock covers only the append and is released before remove_device is called below, so
        // the world is not entered with the client's mutex held.
        std::lock_guard lock(client->mutex);
        client->cycles.push_back(std::move(cycle));
    }
    if (client->remove_on_cycle == device) {
        client->world->remove_device(device);
    }
    return Status::kOk;
}

class DeviceIoTest : public ::testing::Test {
protected:
    // The device keeps a pointer to the client, so the client has to live for as long as cycles
    // can still run.
    IoProcId start(ObjectId device, Client& client) {
        IoProcId id = 0;
        EXPECT_EQ(world.create_io_proc(device, &record_and_play, &client, &id), Status::kOk);
        EXPECT_EQ(world.start_io(device, id), Status::kOk);
        return id;
    }

    World world;
};

TEST_F(DeviceIoTest, CyclesFollowTheDeviceRateAndBufferSizeOnTheVirtualClock) {
    struct Case {
        double rate;
        std::uint32_t buffer;
        std::size_t cycles_in_a_second;
    };
    // Only whole buffers make a cycle: 48000 / 480 = 100, 44100 / 512 = 86.1 gives 86, and 16000 /
    // 256 = 62.5 gives 62.
    for (const Case c : {Case{48000, 480, 100}, Case{44100, 512, 86}, Case{16000, 256, 62}}) {
        const ObjectId dev =
            world.add_device({.uid = "out", .name = "Out", .nominal_rate = c.rate, .buffer_frames = c.buffer,
                              .output_channels = 2});
        Client client;
        // The world and its clock are shared by all three cases, so times are taken relative to
        // this start.
        const std::uint64_t t0 = world.now_ns();
        start(dev, client);
        world.advance(1s);
        ASSERT_EQ(client.cycles.size(), c.cycles_in_a_second) << c.rate;
        for (std::size_t k = 0; k < client.cycles.size(); ++k) {
            // The first cycle is due one buffer after the start. Each due time is rounded from the
            // total frame count, so rounding errors do not add up: at 44100 Hz with 512 frames the
            // second cycle is due at 23219955 ns, while twice the rounded first period would give
            // 23219954.
            const auto due = static_cast<std::uint64_t>(std::round((k + 1) * c.buffer * 1e9 / c.rate));
            ASSERT_EQ(client.cycles[k].host_time - t0, due) << c.rate << " cycle " << k;
            EXPECT_NE(client.cycles[k].thread, std::this_thread::get_id()) << "procedures run on the I/O thread";
        }
        // Everything the procedure wrote was kept, in both channels.
        const PlayedAudio played = world.played(dev);
        EXPECT_EQ(played.channels, 2u);
        ASSERT_EQ(played.samples.size(), 2 * c.cycles_in_a_second * c.buffer);
        for (std::size_t f = 0; f < played.samples.size() / 2; ++f) {
            ASSERT_EQ(played.samples[2 * f], static_cast<float>(f));
            ASSERT_EQ(played.samples[2 * f + 1], static_cast<float>(f));
        }
        // The client ends with this pass of the loop. Removing the device keeps the next case's
        // advance from calling into it.
        EXPECT_TRUE(world.remove_device(dev));
    }
}

TEST_F(DeviceIoTest, InputComesFromTheTestSignalStampedWithItsFirstFrame) {
    const ObjectId mic = world.add_device({.uid = "mic", .name = "Mic", .buffer_frames = 480, .input_channels = 2});
    // The signal depends on the frame number and channel alone, so each recorded sample shows
    // which frame it came from; channel 1 is set apart by 0.5.
    world.set_input_signal(mic, [](std::uint64_t frame, std::uint32_t channel) {
        return static_cast<float>(frame) + (channel == 1 ? 0.5f : 0.0f);
    });
    Client client;
    const std::uint64_t t0 = world.now_ns();
    start(mic, client);
    world.advance(30ms);
    ASSERT_EQ(client.cycles.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const Cycle& cycle = client.cycles[k];
        EXPECT_EQ(cycle.input_sample_time, static_cast<double>(k * 480));
        // A cycle runs when its block is complete, so the block's first frame lies one buffer
        // earlier: the cycle at 10 ms carries input stamped 0 ms.
        EXPECT_EQ(cycle.input_host_time - t0, k * 10'000'000u);  // the block's first frame
        ASSERT_EQ(cycle.input.size(), 960u);
        EXPECT_EQ(cycle.input[0], static_cast<float>(k * 480));
        // The last of the 960 samples is frame 479 of the block in channel 1, which is 479.5 in
        // the first cycle.
        EXPECT_EQ(cycle.input[959], static_cast<float>(k * 480 + 479) + 0.5f);
    }
    EXPECT_TRUE(world.played(mic).samples.empty());
}

TEST_F(DeviceIoTest, CyclesAndQueueTimersInterleaveInTimeOrder) {
    const ObjectId dev = world.add_device({.uid = "out", .name = "Out", .buffer_frames = 480, .output_channels = 1});
    Client client;
    const std::uint64_t t0 = world.now_ns();
    start(dev, client);
    auto queue = world.make_queue("timer");
    std::vector<std::uint64_t> ticks;
    std::size_t cycles_seen_at_tick = 0;
    // The timer starts halfway between two cycles, so no tick falls on the same instant as a cycle
    // and the expected order is never a tie.
    Timer timer = queue->timer(15ms, 10ms, [&] {
        ticks.push_back(world.now_ns() - t0);
        std::lock_guard lock(client.mutex);
        // At 15 ms, 25 ms, ... exactly one more cycle (at 10 ms, 20 ms, ...) has run.
        EXPECT_EQ(client.cycles.size(), ++cycles_seen_at_tick);
    });
    world.advance(50ms);
    // The next tick would be at 55 ms. The fifth cycle is due at exactly 50 ms and still counts,
    // so advance includes its end point.
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{15'000'000, 25'000'000, 35'000'000, 45'000'000}));
    EXPECT_EQ(client.cycles.size(), 5u);
}

TEST_F(DeviceIoTest, StoppedProceduresAreNotCalledAndTheDeviceStopsRunning) {
    const ObjectId dev = world.add_device({.uid = "out", .name = "Out", .buffer_frames = 480, .output_channels = 1});
    auto queue = world.make_queue("listener");
    int running_changes = 0;
    ListenerId listener = 0;
    ASSERT_EQ(world.add_listener(dev, global(prop::kRunningSomewhere), queue,
                                 [&](ObjectId, const PropertyAddress&) { ++running_changes; }, &listener),
              Status::kOk);
    Client a;
    Client b;
    const IoProcId first = start(dev, a);
    const IoProcId second = start(dev, b);
    EXPECT_EQ(read<std::uint32_t>(world, dev, global(prop::kRunningSomewhere)), 1u);
    world.advance(20ms);
    // Stopping one procedure must not disturb the other: the first sees two cycles, while the
    // second goes on to four.
    EXPECT_EQ(world.stop_io(dev, first), Status::kOk);
    world.advance(20ms);
    EXPECT_EQ(a.cycles.size(), 2u);
    EXPECT_EQ(b.cycles.size(), 4u);
    // Both procedures played the same ramp for two cycles: the device kept their sum.
    EXPECT_EQ(world.played(dev).samples[479], 2 * 479.0f);
    EXPECT_EQ(world.played(dev).samples[960], 960.0f);  // the third cycle: the second procedure alone

    // The second procedure is destroyed without being stopped first. That has to end its cycles
    // too, and with it the device's running state.
    EXPECT_EQ(world.destroy_io_proc(dev, second), Status::kOk);
    EXPECT_EQ(read<std::uint32_t>(world, dev, global(prop::kRunningSomewhere)), 0u);
    world.advance(1s);
    // Counts the device's cycles and not the calls: the two procedures were called 2 + 4 = 6 times
    // in 4 cycles.
    EXPECT_EQ(world.cycles(dev), 4u);
    // The second start and the first stop leave the device running, so neither of them is a
    // change.
    EXPECT_EQ(running_changes, 2) << "heard when the first procedure started and the last one went";
    EXPECT_EQ(world.start_io(dev, second), Status::kIllegalOperation);
    EXPECT_EQ(world.start_io(dev + 100, first), Status::kBadDevice);
}

TEST_F(DeviceIoTest, ADeadDeviceRunsNoCyclesUntilItIsAliveAgain) {
    const ObjectId dev = world.add_device({.uid = "out", .name = "Out", .buffer_frames = 480, .output_channels = 1});
    Client client;
    start(dev, client);
    world.advance(20ms);
    world.set_alive(dev, false);
    world.advance(1s);
    EXPECT_EQ(client.cycles.size(), 2u);
    EXPECT_EQ(read<std::uint32_t>(world, dev, global(prop::kAlive)), 0u);
    world.set_alive(dev, true);
    world.advance(20ms);
    // Two cycles in the 20 ms after revival, and none made up for the second spent dead.
    EXPECT_EQ(client.cycles.size(), 4u);
}

TEST_F(DeviceIoTest, ARateChangeRetimesARunningDevice) {
    const ObjectId dev = world.add_device({.uid = "out", .name = "Out", .nominal_rate = 44100,
                                           .buffer_frames = 441, .output_channels = 1});
    Client client;
    start(dev, client);
    // 441 frames at 44100 Hz last 10 ms, so two cycles fit.
    world.advance(20ms);
    ASSERT_EQ(client.cycles.size(), 2u);
    const std::uint64_t changed_at = world.now_ns();
    EXPECT_EQ(testing::write(world, dev, global(prop::kNominalRate), 48000.0), Status::kOk);
    // No time passes between the two writes, so no cycle sees the new rate with the old buffer
    // size. Together they give 96 / 48000 = 2 ms per cycle, five in the next 10 ms.
    EXPECT_EQ(testing::write(world, dev, global(prop::kBufferFrames), std::uint32_t{96}), Status::kOk);
    world.advance(10ms);
    ASSERT_EQ(client.cycles.size(), 7u);  // 2 ms cycles from the change on
    // The schedule restarts at the change: the first new cycle comes one full new period later.
    EXPECT_EQ(client.cycles[2].host_time - changed_at, 2'000'000u);
    EXPECT_EQ(world.played(dev).samples.size(), 2 * 441u + 5 * 96u);
}

TEST_F(DeviceIoTest, ADeviceRemovedWhileRunningEndsItsCyclesAndRefusesLaterCalls) {
    const ObjectId dev = world.add_device({.uid = "out", .name = "Out", .buffer_frames = 480, .output_channels = 1});
    auto queue = world.make_queue("listener");
    std::vector<std::uint32_t> heard;
    ListenerId id = 0;
    // Registered after the device was added, so the one notification expected below is for the
    // removal.
    ASSERT_EQ(world.add_listener(kSystemObject, global(prop::kDevices), queue,
                                 [&](ObjectId, const PropertyAddress& a) { heard.push_back(a.selector); }, &id),
              Status::kOk);
    Client client;
    const IoProcId proc = start(dev, client);
    world.advance(30ms);
    ASSERT_TRUE(world.remove_device(dev));
    world.advance(1s);
    EXPECT_EQ(client.cycles.size(), 3u);
    EXPECT_EQ(heard, (std::vector<std::uint32_t>{prop::kDevices}));
    // The procedure's id means nothing once its device is gone, so these calls report a bad device
    // and not an illegal operation.
    EXPECT_EQ(world.stop_io(dev, proc), Status::kBadDevice);
    EXPECT_EQ(world.destroy_io_proc(dev, proc), Status::kBadDevice);
    IoProcId unused = 0;
    EXPECT_EQ(world.create_io_proc(dev, &record_and_play, &client, &unused), Status::kBadDevice);
}

TEST_F(DeviceIoTest, AProcedureMayRemoveItsOwnDevice) {
    const ObjectId dev = world.add_device({.uid = "out", .name = "Out", .buffer_frames = 480, .output_channels = 1});
    Client client;
    client.world = &world;
    client.remove_on_cycle = dev;
    start(dev, client);
    // A second would hold about a hundred cycles. Only the first may run, because the device is
    // removed during it.
    world.advance(1s);
    EXPECT_EQ(client.cycles.size(), 1u);
    // False because the procedure has already removed the device.
    EXPECT_FALSE(world.remove_device(dev));
}

// Waits, without a time limit of its own, until `client` has seen `n` cycles; returns the count.
std::size_t wait_for_cycles(Client& client, std::size_t n) {
    for (;;) {
        {
            std::lock_guard lock(client.mutex);
            if (client.cycles.size() >= n) {
                return client.cycles.size();
            }
        }
        // Runs with the lock released, since the I/O thread needs it to record the cycle being
        // waited for.
        std::this_thread::yield();
    }
}

TEST(RealTimeDeviceIo, StopReturnsOnlyOnceNoCycleCallsTheProcedure) {
    Client client;
    Client witness;  // declared before the world, which calls into both until it ends
    World world(WorldOptions{.real_time = true});
    const ObjectId dev = world.add_device({.uid = "a", .name = "A", .buffer_frames = 48, .output_channels = 1});
    const ObjectId other = world.add_device({.uid = "b", .name = "B", .buffer_frames = 48, .output_channels = 1});
    IoProcId id = 0;
    IoProcId witness_id = 0;
    ASSERT_EQ(world.create_io_proc(dev, &record_and_play, &client, &id), Status::kOk);
    ASSERT_EQ(world.create_io_proc(other, &record_and_play, &witness, &witness_id), Status::kOk);
    ASSERT_EQ(world.start_io(dev, id), Status::kOk);
    ASSERT_EQ(world.start_io(other, witness_id), Status::kOk);
    // Makes sure the procedure is really being called before the stop is tried.
    wait_for_cycles(client, 3);
    ASSERT_EQ(world.stop_io(dev, id), Status::kOk);
    // Taken right after stop_io returned; any later growth means that a cycle still called the
    // procedure.
    const std::size_t after_stop = wait_for_cycles(client, 0);
    // The other device runs on the same schedule: three more of its cycles would have
    // brought at least two of the stopped one's.
    wait_for_cycles(witness, wait_for_cycles(witness, 0) + 3);
    EXPECT_EQ(wait_for_cycles(client, 0), after_stop);
}

// The scheduling policy (without the reset-on-fork flag) of this process's thread named
// `name`; -1 when there is none.
int policy_of_thread(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        // The kernel keeps at most 15 characters of a thread's name in comm, so a longer name
        // would never match. The names looked up below fit.
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm != name) continue;
        // Linux reports the reset-on-fork flag as part of the policy, so it is masked off before
        // the comparison.
        return sched_getscheduler(std::stoi(entry.path().filename().string())) & ~SCHED_RESET_ON_FORK;
    }
    return -1;
}

// In real time the world's driver and I/O threads run as a system's audio I/O threads do:
// at a real-time priority where the system permits one (as it does for a thread asking
// here), unless the world is told not to ask.
TEST(RealTimeDeviceIo, TheDriverAndIoThreadsAskForARealTimePriority) {
    int permitted = -1;
    // A throwaway thread makes the attempt, so the test's own thread keeps its policy. The result
    // of the request is ignored on purpose: reading the policy back gives the right expectation
    // whether it was granted or refused. The join comes before permitted is read.
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 10;
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
        permitted = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    }).join();
    for (const bool ask : {true, false}) {
        Client client;
        World world(WorldOptions{.real_time = true, .realtime_priority = ask});
        const ObjectId dev = world.add_device({.uid = "a", .name = "A", .buffer_frames = 48, .output_channels = 1});
        IoProcId id = 0;
        ASSERT_EQ(world.create_io_proc(dev, &record_and_play, &client, &id), Status::kOk);
        ASSERT_EQ(world.start_io(dev, id), Status::kOk);
        // Once cycles have been seen, both threads are up and can be found by name.
        wait_for_cycles(client, 3);
        EXPECT_EQ(policy_of_thread("simplat io"), ask ? permitted : SCHED_OTHER) << ask;
        EXPECT_EQ(policy_of_thread("simplat driver"), ask ? permitted : SCHED_OTHER) << ask;
        ASSERT_EQ(world.stop_io(dev, id), Status::kOk);
    }
}

// Records and plays like record_and_play; its first cycle does not return before the
// world's clock is five cycles (of 48 frames at 48 kHz) past that cycle's time, so that
// the cycles due meanwhile run late, one right after the other.
Status stall_first_cycle(ObjectId device, const TimeStamp* now, const BufferList* input, const TimeStamp* input_time,
                         BufferList* output, const TimeStamp* output_time, void* client_ptr) {
    auto* client = static_cast<Client*>(client_ptr);
    bool first = false;
    {
        std::lock_guard lock(client->mutex);
        // Has to be read before record_and_play appends this cycle, or no cycle would ever count
        // as the first.
        first = client->cycles.empty();
    }
    const Status status = record_and_play(device, now, input, input_time, output, output_time, client_ptr);
    if (first) {
        // The time stamp is in host ticks and the world's clock in nanoseconds, hence the
        // conversion. Five cycles of 48 frames at 48 kHz are 5 * 1 ms.
        const std::uint64_t until = host_clock::ticks_to_ns(now->host_time) + 5'000'000;
        while (client->world->now_ns() < until) {
            std::this_thread::yield();
        }
    }
    return status;
}

TEST(RealTimeDeviceIo, LateCyclesKeepTheTimesTheyWereDueAt) {
    Client client;
    World world(WorldOptions{.real_time = true});
    // The stalling procedure reads the clock through this pointer, so it must be set before I/O
    // starts.
    client.world = &world;
    const ObjectId dev = world.add_device(
        {.uid = "a", .name = "A", .buffer_frames = 48, .input_channels = 1, .output_channels = 1});
    IoProcId id = 0;
    ASSERT_EQ(world.create_io_proc(dev, &stall_first_cycle, &client, &id), Status::kOk);
    ASSERT_EQ(world.start_io(dev, id), Status::kOk);
    // Eight cycles cover the stalled one, those that came due during the stall, and some after
    // them.
    wait_for_cycles(client, 8);
    // Stopping comes before the lock below: stop_io waits for a running cycle, and that cycle
    // needs the same mutex to record itself.
    ASSERT_EQ(world.stop_io(dev, id), Status::kOk);

    // Every cycle, late or not, is stamped one buffer (1 ms) after the one before, and
    // its input is the buffer just before that time.
    std::lock_guard lock(client.mutex);
    // Starts at 1 because each cycle is compared with the one before it. Stamps taken when a late
    // cycle actually ran would be bunched closely together and fail here.
    for (std::size_t i = 1; i < 8; ++i) {
        EXPECT_EQ(client.cycles[i].host_time - client.cycles[i - 1].host_time, host_clock::ns_to_ticks(1'000'000))
            << "cycle " << i;
        EXPECT_EQ(client.cycles[i].host_time - client.cycles[i].input_host_time, host_clock::ns_to_ticks(1'000'000))
            << "cycle " << i;
    }
}

}  // namespace
}  // namespace simplat
