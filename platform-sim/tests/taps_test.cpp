/*
 * Follows sound from a simulated app through a process tap to an aggregate device that records it.
 * A test gives the app a signal, makes a tap over the app's audio object, then makes a device that
 * refers to the tap by uid; an input procedure on that device collects samples while virtual time
 * advances. Signals are chosen so that level, pitch and mixing can be read back from the samples.
 * Other tests watch when the app stays audible, when a change of tap format is announced, and what
 * remains after refused or failing calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "sim_fixture.hpp"

namespace simplat {
namespace {

using namespace std::chrono_literals;
using testing::global;
using testing::InputRecorder;
using testing::read;
using testing::read_ids;
using testing::read_string;
using testing::write;

// Links the two halves: make_tap gives it to the tap and make_aggregate lists it as the device's
// tap, so both must use the same string.
constexpr char kUuid[] = "0F5C5E1A-8A43-4B8E-9E2C-5B7D1F0A2C31";

// The amplitude of the `hz` sine in every `stride`-th sample of `x` (from `offset`) at
// `rate`, and what is left once that sine is taken out (root mean square).
struct SineFit {
    double amplitude = 0;
    double residual = 0;
};

// Projects the samples on a sine and a cosine of the same frequency, so the phase at which the
// tone arrives does not matter. For 0.5 * sin over n samples in whole periods, s is n/4, which
// gives a = 0.5, b = 0 and an amplitude of 0.5. The range must hold at least one sample, as n is a
// divisor, and should span whole periods or very many of them.
SineFit fit_sine(const std::vector<float>& x, std::size_t offset, std::size_t stride, double hz, double rate) {
    double s = 0;
    double c = 0;
    std::size_t n = 0;
    // The index i steps through interleaved samples while n counts frames, so n / rate is the time
    // within one channel.
    for (std::size_t i = offset; i < x.size(); i += stride, ++n) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(n) / rate;
        s += x[i] * std::sin(w);
        c += x[i] * std::cos(w);
    }
    // Squared sine sums to n/2 over whole periods; the factor 2 cancels that half.
    const double a = 2 * s / static_cast<double>(n);
    const double b = 2 * c / static_cast<double>(n);
    double err = 0;
    // Restarting the count gives the second pass the same angles as the first.
    n = 0;
    for (std::size_t i = offset; i < x.size(); i += stride, ++n) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(n) / rate;
        // Whatever the fitted tone does not explain lands here: gaps, noise or a wrong pitch.
        const double e = x[i] - (a * std::sin(w) + b * std::cos(w));
        err += e * e;
    }
    return {std::hypot(a, b), std::sqrt(err / static_cast<double>(n))};
}

// Steady levels make a mix readable from a single sample, because the levels of the processes
// heard simply add up. The signal holds its own copy of the value, so it may outlive this call.
ProcessOutput constant(float value) {
    return {.signal = [value](std::uint64_t, std::uint32_t) { return value; }, .rate = 48000, .channels = 2};
}

class TapsTest : public ::testing::Test {
protected:
    // Checks with EXPECT because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one. After a failure the caller gets the zero id.
    ObjectId make_tap(std::vector<ObjectId> processes, MuteBehavior mute = MuteBehavior::kMutedWhenTapped) {
        TapDescription d{.processes = std::move(processes), .uuid = kUuid, .name = "meeting", .is_private = true,
                         .mute = mute};
        ObjectId tap{};
        EXPECT_EQ(world.create_process_tap(d, &tap), Status::kOk);
        return tap;
    }

    // The uid must not belong to a living device, or creation is refused; a test that wants a
    // second device passes another uid or destroys the first.
    ObjectId make_aggregate(const std::string& uid = "tap.1") {
        AggregateDescription d{.name = "Tap", .uid = uid, .is_private = true, .tap_auto_start = true,
                               .taps = {{.uid = kUuid, .drift_compensation = true}}};
        ObjectId device{};
        EXPECT_EQ(world.create_aggregate_device(d, &device), Status::kOk);
        return device;
    }

    // Runs an I/O procedure on the device for `d` and returns what it heard.
    std::vector<float> listen(ObjectId device, std::chrono::nanoseconds d) {
        // The procedure lives only for this call, so a test can listen, change the tap, and listen
        // again on the same device.
        IoProcId proc{};
        EXPECT_EQ(world.create_io_proc(device, &InputRecorder::proc, &recorder, &proc), Status::kOk);
        EXPECT_EQ(world.start_io(device, proc), Status::kOk);
        world.advance(d);
        EXPECT_EQ(world.destroy_io_proc(device, proc), Status::kOk);
        return recorder.take();
    }

    World world;
    InputRecorder recorder;
    // Adding the device does not select it here; tests that depend on the default output's rate
    // call set_default_output themselves.
    const ObjectId speakers =
        world.add_device({.uid = "spk", .name = "Speakers", .nominal_rate = 44100, .output_channels = 2});
    const std::int32_t app = world.launch({.bundle_id = "us.zoom.xos", .app = true});
};

TEST_F(TapsTest, AMeetingAppPlaying44kStereoIsHeardThroughTheTapsAggregateDevice) {
    world.set_default_output(speakers);
    world.play(app, {.signal = [](std::uint64_t frame, std::uint32_t channel) {
                         const double s = std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(frame) / 44100);
                         return static_cast<float>(channel == 0 ? s : 0.5 * s);
                     },
                     .rate = 44100,
                     .channels = 2});
    const ObjectId tap = make_tap({world.audio_object(app)});
    const auto tap_format = read<StreamFormat>(world, tap, global(prop::kTapFormat));
    EXPECT_EQ(tap_format.sample_rate, 44100.0);
    EXPECT_EQ(tap_format.channels_per_frame, 2u);
    EXPECT_EQ(read_string(world, tap, global(prop::kTapUid)), kUuid);

    const ObjectId device = make_aggregate();
    EXPECT_EQ(read<std::uint32_t>(world, device, global(prop::kTransport)), transport::kAggregate);
    EXPECT_EQ(read<double>(world, device, global(prop::kNominalRate)), 44100.0);  // the tap's rate
    // Moves the device away from the tap's 44.1 kHz, so the samples have to be resampled on their
    // way. Passed on unchanged, the 1000 Hz tone would arrive at about 1088 Hz (1000 * 48000 /
    // 44100) and fail the fit.
    ASSERT_EQ(write(world, device, global(prop::kNominalRate), 48000.0), Status::kOk);
    const auto streams = read_ids(world, device, {prop::kStreams, scope::kInput, kElementMain});
    ASSERT_EQ(streams.size(), 1u);
    const auto format = read<StreamFormat>(world, streams[0], global(prop::kVirtualFormat));
    EXPECT_EQ(format.sample_rate, 48000.0);
    EXPECT_EQ(format.channels_per_frame, 2u);
    EXPECT_EQ(format.format_flags & format_flag::kFloat, format_flag::kFloat);

    world.advance(100ms);  // the app has been playing for a while
    const std::vector<float> heard = listen(device, 1s);
    // One second at 48 kHz is 48000 frames of two samples; the bound lets up to 1000 frames be
    // missing.
    ASSERT_GE(heard.size(), 2u * 47000);
    // The 1 kHz tone arrives at 1 kHz at the device's 48 kHz, each channel at its level.
    const SineFit left = fit_sine(heard, 0, 2, 1000, 48000);
    const SineFit right = fit_sine(heard, 1, 2, 1000, 48000);
    EXPECT_NEAR(left.amplitude, 1.0, 0.01);
    EXPECT_NEAR(right.amplitude, 0.5, 0.01);
    EXPECT_LT(left.residual, 0.01);
    EXPECT_LT(right.residual, 0.01);
}

TEST_F(TapsTest, AHelperAddedToTheTapsDescriptionIsHeardWithTheApp) {
    const std::int32_t helper = world.launch({.responsible_pid = app});
    world.play(app, constant(0.25f));
    world.play(helper, constant(0.5f));
    const ObjectId tap = make_tap({world.audio_object(app)});
    const ObjectId device = make_aggregate();
    std::vector<float> heard = listen(device, 50ms);
    ASSERT_FALSE(heard.empty());
    // Only the app's 0.25 is heard although the helper plays too: being responsible for a process
    // does not bring it into the tap.
    EXPECT_FLOAT_EQ(heard.back(), 0.25f);

    TapDescription joined{.processes = {world.audio_object(app), world.audio_object(helper)},
                          .uuid = "SOMETHING-ELSE", .is_private = true};
    // The property's value is the pointer itself, so write sends the address and size of this
    // variable, not those of the description.
    const TapDescription* ref = &joined;
    ASSERT_EQ(write(world, tap, global(prop::kTapDescription), ref), Status::kOk);
    heard = listen(device, 50ms);
    ASSERT_FALSE(heard.empty());
    // Checking the first sample as well as the last shows that the new process list applies from
    // the start of this recording: 0.25 + 0.5 = 0.75.
    EXPECT_FLOAT_EQ(heard.front(), 0.75f);
    EXPECT_FLOAT_EQ(heard.back(), 0.75f);
    // The tap keeps its identity; the rest of the description is the new one.
    EXPECT_EQ(read_string(world, tap, global(prop::kTapUid)), kUuid);
    EXPECT_EQ(world.tap_description(tap)->processes.size(), 2u);
    // make_tap had asked for kMutedWhenTapped. The new description leaves mute at its default, and
    // that default replaces the old setting rather than being ignored.
    EXPECT_EQ(world.tap_description(tap)->mute, MuteBehavior::kUnmuted);
}

TEST_F(TapsTest, TheAppIsSilencedAsItsTapsMuteBehaviourSays) {
    struct Case {
        MuteBehavior mute;
        // Expected while the tap exists but no running device reads it.
        bool audible_with_tap;
        // Expected once an I/O procedure runs on the device over the tap.
        bool audible_while_read;
    };
    world.play(app, constant(0.1f));
    for (const Case c : {Case{MuteBehavior::kUnmuted, true, true}, Case{MuteBehavior::kMuted, false, false},
                         Case{MuteBehavior::kMutedWhenTapped, true, false}}) {
        SCOPED_TRACE(static_cast<int>(c.mute));
        EXPECT_TRUE(world.audible(app));
        const ObjectId tap = make_tap({world.audio_object(app)}, c.mute);
        const ObjectId device = make_aggregate();
        // Creating the aggregate does not count as reading the tap: a kMutedWhenTapped app is
        // still audible until start_io.
        EXPECT_EQ(world.audible(app), c.audible_with_tap);
        IoProcId proc{};
        ASSERT_EQ(world.create_io_proc(device, &InputRecorder::proc, &recorder, &proc), Status::kOk);
        ASSERT_EQ(world.start_io(device, proc), Status::kOk);
        EXPECT_EQ(world.audible(app), c.audible_while_read);
        world.set_alive(device, false);  // a dead device reads nothing
        EXPECT_EQ(world.audible(app), c.audible_with_tap);
        // Both go before the next round, which makes a tap and a device with the same uids again;
        // a second live "tap.1" would be refused.
        EXPECT_EQ(world.destroy_aggregate_device(device), Status::kOk);
        EXPECT_EQ(world.destroy_process_tap(tap), Status::kOk);
    }
    EXPECT_TRUE(world.audible(app));
}

TEST_F(TapsTest, TheTapsFormatFollowsTheDefaultOutputsRateAndIsAnnounced) {
    world.set_default_output(speakers);
    const ObjectId tap = make_tap({world.audio_object(app)});
    auto queue = world.make_queue("tap");
    std::vector<double> announced;
    ListenerId id{};
    // The listener runs as a block on the queue and reads the rate at that moment, not at the
    // moment of the change. Each step is therefore followed by run_until_idle; two changes in a
    // row would otherwise both be read as the later rate.
    ASSERT_EQ(world.add_listener(tap, global(prop::kTapFormat), queue,
                                 [&](ObjectId, const PropertyAddress&) {
                                     announced.push_back(read<StreamFormat>(world, tap, global(prop::kTapFormat))
                                                             .sample_rate);
                                 },
                                 &id),
              Status::kOk);
    const ObjectId same_rate = world.add_device({.uid = "b", .nominal_rate = 44100, .output_channels = 2});
    const ObjectId usb = world.add_device({.uid = "usb", .nominal_rate = 96000, .output_channels = 2});

    world.set_default_output(same_rate);  // no change of format
    world.run_until_idle();
    EXPECT_TRUE(announced.empty());
    world.set_default_output(usb);
    world.run_until_idle();
    // Here the default device stays the same and only its own rate changes, which the tap has to
    // follow too.
    ASSERT_EQ(write(world, usb, global(prop::kNominalRate), 48000.0), Status::kOk);
    world.run_until_idle();
    world.remove_device(usb);  // no default output: 48 kHz, as it already is
    world.run_until_idle();
    world.set_tap_rate(tap, 32000);
    world.run_until_idle();
    // Five changes leave three entries: the move from 44.1 kHz to 44.1 kHz and the removal at 48
    // kHz do not alter the format.
    EXPECT_EQ(announced, (std::vector<double>{96000, 48000, 32000}));
}

TEST_F(TapsTest, RefusedTapAndAggregateCalls) {
    world.play(app, constant(0.1f));
    const ObjectId object = world.audio_object(app);
    ObjectId out{};
    // One id that names no process is enough to refuse the whole list, even beside a valid one.
    TapDescription unknown{.processes = {object, 9999}, .uuid = kUuid};
    EXPECT_EQ(world.create_process_tap(unknown, &out), Status::kBadObject);

    // An injected failure is used up by one call: make_tap just below makes the same call and
    // succeeds.
    world.inject_failure({.call = Call::kCreateProcessTap, .status = Status::kUnspecified});
    EXPECT_EQ(world.create_process_tap({.processes = {object}, .uuid = kUuid}, &out), Status::kUnspecified);
    const ObjectId tap = make_tap({object});

    world.inject_failure({.call = Call::kCreateAggregateDevice, .status = Status::kUnspecified});
    EXPECT_EQ(world.create_aggregate_device({.uid = "tap.1", .taps = {{.uid = kUuid}}}, &out), Status::kUnspecified);
    const ObjectId device = make_aggregate("tap.1");
    EXPECT_EQ(world.create_aggregate_device({.uid = "tap.1", .taps = {{.uid = kUuid}}}, &out),
              Status::kIllegalOperation);
    // Uids are shared with ordinary devices, so the speakers' uid is taken as well.
    EXPECT_EQ(world.create_aggregate_device({.uid = "spk"}, &out), Status::kIllegalOperation);

    // Over a tap that does not exist: a device without an input stream.
    ASSERT_EQ(world.create_aggregate_device({.uid = "tap.2", .taps = {{.uid = "missing"}}}, &out), Status::kOk);
    EXPECT_TRUE(read_ids(world, out, {prop::kStreams, scope::kInput, kElementMain}).empty());

    // The description is set, never read; it must be a pointer's size and name live processes.
    Status status{};
    read<const TapDescription*>(world, tap, global(prop::kTapDescription), &status);
    EXPECT_EQ(status, Status::kUnsupportedOperation);
    // Four bytes are not the size of a pointer on a 64-bit platform, so the size is refused.
    EXPECT_EQ(write(world, tap, global(prop::kTapDescription), std::uint32_t{0}), Status::kBadPropertySize);
    const TapDescription* bad = &unknown;
    EXPECT_EQ(write(world, tap, global(prop::kTapDescription), bad), Status::kBadObject);

    // The speakers exist but are not an aggregate, and this call treats them like an unknown
    // object.
    EXPECT_EQ(world.destroy_aggregate_device(speakers), Status::kBadObject);
    EXPECT_EQ(world.destroy_aggregate_device(device), Status::kOk);
    EXPECT_EQ(world.destroy_aggregate_device(device), Status::kBadObject);
    EXPECT_EQ(world.destroy_process_tap(tap), Status::kOk);
    EXPECT_EQ(world.destroy_process_tap(tap), Status::kBadObject);
    read<StreamFormat>(world, tap, global(prop::kTapFormat), &status);
    EXPECT_EQ(status, Status::kBadObject);
}

TEST_F(TapsTest, AnInjectedFailureLeavesTapsAndAggregatesAsTheyWere) {
    world.play(app, constant(0.1f));
    const ObjectId tap = make_tap({world.audio_object(app)});
    const ObjectId device = make_aggregate();
    // Starts as kNoObject so that the check after the loop can tell whether a failed creation
    // wrote an id.
    ObjectId out = kNoObject;
    struct Case {
        Call call;
        // Wrapped in a function so that the call happens only after its failure has been injected.
        std::function<Status()> attempt;
    };
    const Case cases[] = {
        {Call::kCreateProcessTap, [&] { return world.create_process_tap({.uuid = "other"}, &out); }},
        {Call::kCreateAggregateDevice, [&] { return world.create_aggregate_device({.uid = "tap.2"}, &out); }},
        {Call::kDestroyAggregateDevice, [&] { return world.destroy_aggregate_device(device); }},
        {Call::kDestroyProcessTap, [&] { return world.destroy_process_tap(tap); }},
    };
    for (const Case& c : cases) {
        // No other check here expects this status, so getting it back shows that the injected
        // failure, and not some ordinary refusal, ended the call.
        world.inject_failure({.call = c.call, .status = static_cast<Status>(fourcc("boom"))});
        EXPECT_EQ(c.attempt(), static_cast<Status>(fourcc("boom"))) << static_cast<int>(c.call);
    }
    EXPECT_EQ(out, kNoObject);
    EXPECT_TRUE(world.tap_description(tap).has_value());
    EXPECT_TRUE(world.aggregate_description(device).has_value());
    // The exact list rules out both a leftover "tap.2" and a lost device. The tap is an object
    // too, but is not listed among the devices.
    EXPECT_EQ(read_ids(world, kSystemObject, global(prop::kDevices)), (std::vector{speakers, device}));
}

}  // namespace
}  // namespace simplat
