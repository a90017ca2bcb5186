// Direct device I/O through the C interface: the virtual microphone's feed, other output
// devices and input devices, over the simulated platform on virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_fixture.hpp"
#include "kit_fixture.hpp"
#include "qxak/qxak.h"

namespace qxak {
namespace {

using namespace std::chrono_literals;
using simplat::Call;
using simplat::ObjectId;
using testing::CaptureLog;
using testing::last_error_text;

// The open_feed() helper asks for this UID, so a test must add a simulated device carrying it
// first; a feed create for an unknown UID ends with -6.
constexpr char kFeed[] = "io.orvandelle.desktop.feed";

// Writes one float per frame and reports the full count as rendered. 0.5 has an exact float form,
// which lets plays_half() compare with == instead of a tolerance.
std::uint32_t render_half(void*, float* samples, std::uint32_t frames) {
    std::fill(samples, samples + frames, 0.5f);
    return frames;
}

class DeviceIoTest : public testing::KitTest {
protected:
    // Runs before the fixture's members are destroyed, so the world and its binding still exist
    // while the handle shuts down. A test that destroys the handle itself must set io back to
    // null, or it would be destroyed twice.
    void TearDown() override {
        if (io != nullptr) {
            qxak_device_io_destroy(io);
        }
    }

    // The assertion returns from this helper alone, so a test goes on with its next line even when
    // the open failed. The error text is dereferenced only on failure; after a success the
    // optional may be empty.
    void open_feed() {
        ASSERT_EQ(qxak_virtual_mic_feed_create(kFeed, &render_half, nullptr, &io), 0) << *last_error_text();
    }

    // Host times (ns) at which the kit looked the UID up again, from the call log.
    std::vector<std::uint64_t> lookups() const {
        // Covers the whole log since the last clear_calls(), so a test that wants just the reopen
        // attempts clears the log after opening the feed.
        std::vector<std::uint64_t> times;
        for (const simplat::CallRecord& call : world.calls()) {
            if (call.address.selector == simplat::prop::kTranslateUid) {
                times.push_back(call.host_time);
            }
        }
        return times;
    }

    static bool plays_half(const simplat::PlayedAudio& played) {
        // std::all_of is true for an empty range, so without the emptiness check a device that
        // played nothing would pass.
        return !played.samples.empty() &&
               std::all_of(played.samples.begin(), played.samples.end(), [](float s) { return s == 0.5f; });
    }

    qxak_device_io* io = nullptr;
};

TEST_F(DeviceIoTest, CreationFailuresCarryTheirCodeAndText) {
    // Each device is unfit in one way: integer samples where Float32 is needed, no output stream,
    // or no input stream. A missing stream shares code -5 with an unknown UID, so just the text
    // tells the two apart.
    world.add_device({.uid = "int16", .output_channels = 2, .format_flags = simplat::format_flag::kSignedInteger,
                      .bits_per_channel = 16});
    world.add_device({.uid = "mic", .input_channels = 1});
    world.add_device({.uid = "spk", .output_channels = 2});
    struct Case {
        int32_t (*create)(const char*, qxak_device_io**);
        const char* uid;
        int32_t code;
        const char* message;
    };
    // These lambdas capture nothing and therefore convert to the plain function pointer in Case,
    // which gives the three create functions one signature.
    const auto feed = [](const char* uid, qxak_device_io** out) {
        return qxak_virtual_mic_feed_create(uid, &render_half, nullptr, out);
    };
    const auto output = [](const char* uid, qxak_device_io** out) {
        return qxak_output_device_create(uid, &render_half, nullptr, out);
    };
    const auto input = [](const char* uid, qxak_device_io** out) {
        return qxak_input_device_create(uid, &CaptureLog::record, nullptr, out);
    };
    const std::vector<Case> cases = {
        {feed, "", -1, "empty device UID"},
        {feed, "missing", -6, "virtual microphone feed device missing not found"},
        {output, "missing", -5, "no device with UID missing"},
        {input, "missing", -5, "no device with UID missing"},
        {output, "int16", -8, "device int16 does not use Float32 PCM"},
        {output, "mic", -5, "device mic has no output stream"},
        {input, "spk", -5, "device spk has no input stream"},
    };
    for (const Case& c : cases) {
        qxak_device_io* out = nullptr;
        EXPECT_EQ(c.create(c.uid, &out), c.code) << c.uid;
        EXPECT_EQ(out, nullptr);
        // The text is an optional, and an empty one is unequal to every message, so a failure that
        // stored no text is caught here too.
        EXPECT_EQ(last_error_text(), c.message);
    }
}

TEST_F(DeviceIoTest, FailingStartReportsTheCallAndLeavesNothingRunning) {
    const ObjectId spk = world.add_device({.uid = "spk", .output_channels = 2});
    // Creation also starts the device, so a failing start call surfaces as the status of the
    // create function.
    world.inject_failure({.call = Call::kStartIo, .status = simplat::Status::kUnspecified});
    EXPECT_EQ(qxak_output_device_create("spk", &render_half, nullptr, &io), -7);
    // Just the part up to the status is compared, which leaves the wording of the number open. A
    // missing text becomes "", where find() gives npos and the check fails.
    EXPECT_NE(last_error_text().value_or("").find("AudioDeviceStart(spk) failed: OSStatus "), std::string::npos);
    world.advance(1s);
    // A second of virtual time would bring I/O cycles if the failed create had left the device
    // started.
    EXPECT_EQ(world.cycles(spk), 0u);
}

TEST_F(DeviceIoTest, FeedMovesToCanonicalRateAndSmallBuffer) {
    struct Case {
        double rate;
        simplat::ValueRange range;
        bool range_unreadable;
        double expected_rate;
        std::uint32_t expected_frames;
    };
    // The feed aims at 48000 Hz and 256 frames. 44100 is moved to 48000, while 48000.4 is close
    // enough to be left as it is. The 256 is held within the device's range: a minimum of 512
    // gives 512, a maximum of 128 gives 128, and an unreadable range leaves 256.
    const std::vector<Case> cases = {
        {44100, {15, 4096}, false, 48000, 256},
        {48000.4, {15, 4096}, false, 48000.4, 256},
        {48000, {512, 4096}, false, 48000, 512},
        {48000, {15, 4096}, true, 48000, 256},
        {48000, {64, 128}, false, 48000, 128},
    };
    for (const Case& c : cases) {
        const ObjectId feed = world.add_device({.uid = kFeed, .nominal_rate = c.rate, .buffer_frames = 1024,
                                                .buffer_range = c.range, .output_channels = 2});
        if (c.range_unreadable) {
            // Has to be in place before open_feed(), since the range is read while the feed is
            // being created.
            world.inject_failure({.selector = simplat::prop::kBufferFrameRange});
        }
        open_feed();
        EXPECT_DOUBLE_EQ(qxak_device_io_device_sample_rate(io), c.expected_rate) << c.rate;
        EXPECT_EQ(qxak_device_io_buffer_frames(io), c.expected_frames) << c.range.minimum;
        // The handle goes before its device, and the device before the next round, so that one
        // device at a time carries the feed UID. A range failure left over from the fourth case
        // would turn the 128 expected in the fifth into 256.
        qxak_device_io_destroy(io);
        io = nullptr;
        world.remove_device(feed);
        world.clear_failures();
    }
}

TEST_F(DeviceIoTest, OutputDeviceIsLeftAtItsRateAndBuffer) {
    // Both values differ from the feed's 48000 and 256, so an output device wrongly given the
    // feed's treatment would show up.
    world.add_device({.uid = "spk", .nominal_rate = 44100, .buffer_frames = 1024, .output_channels = 2});
    ASSERT_EQ(qxak_output_device_create("spk", &render_half, nullptr, &io), 0);
    EXPECT_DOUBLE_EQ(qxak_device_io_device_sample_rate(io), 44100);
    EXPECT_EQ(qxak_device_io_buffer_frames(io), 1024u);
}

TEST_F(DeviceIoTest, FeedPlaysTheRenderedVoiceAndStops) {
    const ObjectId feed = world.add_device({.uid = kFeed, .output_channels = 2});
    open_feed();
    EXPECT_EQ(qxak_device_io_is_running(io), 1);
    world.advance(100ms);
    EXPECT_TRUE(plays_half(world.take_played(feed)));
    EXPECT_EQ(qxak_device_io_stop(io), 0);
    // A second stop succeeds as well, so callers need not track whether the handle is already
    // stopped.
    EXPECT_EQ(qxak_device_io_stop(io), 0);
    EXPECT_EQ(qxak_device_io_is_running(io), 0);
    const std::uint64_t cycles = world.cycles(feed);
    // Ten seconds spans several of the 2 s device checks, so a check that outlived the stop and
    // restarted the device would add cycles.
    world.advance(10s);
    EXPECT_EQ(world.cycles(feed), cycles);
}

TEST_F(DeviceIoTest, InputDeviceHandsItsSamplesToTheCallback) {
    const ObjectId mic = world.add_device({.uid = "mic", .input_channels = 1});
    world.set_input_signal(mic, [](std::uint64_t, std::uint32_t) { return 0.25f; });
    CaptureLog log;
    ASSERT_EQ(qxak_input_device_create("mic", &CaptureLog::record, &log, &io), 0) << *last_error_text();
    world.advance(200ms);
    // Guards the loops below, which would pass without checking a sample if the callback had never
    // run. 4800 frames are 100 ms at 48 kHz.
    ASSERT_GT(log.frames(), 4800u);
    for (const auto& call : log.calls) {
        for (const float s : call.samples) {
            ASSERT_FLOAT_EQ(s, 0.25f);
        }
    }
}

TEST_F(DeviceIoTest, UnpluggedFeedIsReopenedWithGrowingDelaysAndFoundUnderItsNewId) {
    const ObjectId first = world.add_device({.uid = kFeed, .output_channels = 2});
    open_feed();
    // Taken at the moment of the loss, so the times below count from it. Clearing the log drops
    // the lookup that opening the feed made.
    const std::uint64_t start = world.now_ns();
    world.remove_device(first);
    world.clear_calls();
    // No time has passed yet: the running state follows the removal at once, without waiting for
    // the 2 s check.
    EXPECT_EQ(qxak_device_io_is_running(io), 0);

    // Dead at 2 s and 4 s: the first reopen at 4 s fails, then 1, 2, 4, 8, 16, 30, 30 s later.
    world.advance(4s + 61s + 30s + 1s);
    std::vector<double> seconds;
    for (const std::uint64_t t : lookups()) {
        seconds.push_back(static_cast<double>(t - start) / 1e9);
    }
    // Exact comparison works because the attempts fall on whole seconds. The delay doubles up to
    // 16 s and is then held at 30 s, so the attempt after these is due at 125 s.
    EXPECT_EQ(seconds, (std::vector<double>{4, 5, 7, 11, 19, 35, 65, 95}));

    const ObjectId second = world.add_device({.uid = kFeed, .output_channels = 2});
    ASSERT_NE(second, first);
    // Runs from 96 s to 126 s, past the attempt due at 125 s. That attempt must look the UID up
    // again, because the device now has another id.
    world.advance(30s);
    EXPECT_EQ(qxak_device_io_is_running(io), 1);
    world.advance(100ms);
    EXPECT_TRUE(plays_half(world.take_played(second)));

    // Success resets the delays: the next loss retries after 1 s again.
    world.remove_device(second);
    world.clear_calls();
    const std::uint64_t lost = world.now_ns();
    // Two dead checks 2 s apart take at most 4 s and the retry follows 1 s later, so 6 s holds
    // both lookups.
    world.advance(6s);
    std::vector<double> again;
    for (const std::uint64_t t : lookups()) {
        again.push_back(static_cast<double>(t - lost) / 1e9);
    }
    ASSERT_GE(again.size(), 2u);
    // The gap is compared rather than the absolute times, since this loss doesn't fall at a fixed
    // point between two checks.
    EXPECT_NEAR(again[1] - again[0], 1.0, 1e-6);
}

TEST_F(DeviceIoTest, DeviceThatComesBackAliveBeforeTheSecondCheckIsKept) {
    const ObjectId feed = world.add_device({.uid = kFeed, .output_channels = 2});
    open_feed();
    world.set_alive(feed, false);
    // Reaches the first check, which finds the device dead. One dead check isn't enough to reopen;
    // the device is back before the one at 4 s.
    world.advance(2s);
    world.set_alive(feed, true);
    world.clear_calls();
    world.advance(10s);
    EXPECT_TRUE(lookups().empty());
    EXPECT_EQ(qxak_device_io_is_running(io), 1);
}

TEST_F(DeviceIoTest, AReopenThatRaisesIsLoggedAndRetried) {
    const ObjectId feed = world.add_device({.uid = kFeed, .output_channels = 2});
    open_feed();
    qx::testing::LogCapture logs;
    world.set_alive(feed, false);
    world.inject_failure({.call = Call::kCreateIoProc, .raise = true});
    // Dead at the checks of 2 s and 4 s: the reopen raises on the platform's queue,
    // which runs it without a catch.
    ASSERT_NO_THROW(world.advance(4500ms));
    EXPECT_EQ(qxak_device_io_is_running(io), 0);
    EXPECT_TRUE(testing::logged_one_raised_failure(logs, "qxak.deviceio", "reopen"));
    // The next attempt is still due, 1 s after the first.
    world.set_alive(feed, true);
    ASSERT_NO_THROW(world.advance(1s));
    EXPECT_EQ(qxak_device_io_is_running(io), 1);
    // Throws away what was played so far, so the check below sees samples from after the reopen
    // alone.
    world.take_played(feed);
    world.advance(100ms);
    EXPECT_TRUE(plays_half(world.take_played(feed)));
}

TEST_F(DeviceIoTest, StopDuringBackOffEndsEverything) {
    const ObjectId feed = world.add_device({.uid = kFeed, .output_channels = 2});
    open_feed();
    world.remove_device(feed);
    // Attempts have run at 4 s and 5 s and the next is due at 7 s, so the stop arrives while a
    // retry is pending.
    world.advance(6s);
    ASSERT_FALSE(lookups().empty());
    EXPECT_EQ(qxak_device_io_stop(io), 0);
    // The device is back, so a retry that survived the stop would find it and start it. 120 s is
    // four times the longest delay.
    world.add_device({.uid = kFeed, .output_channels = 2});
    world.clear_calls();
    world.advance(120s);
    EXPECT_TRUE(lookups().empty());
    EXPECT_EQ(qxak_device_io_is_running(io), 0);
}

}  // namespace
}  // namespace qxak
