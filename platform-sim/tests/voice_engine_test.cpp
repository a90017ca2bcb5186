/*
 * Drives a voice engine against a simulated audio world and checks what reaches the sink and the
 * output devices. The fixture registers a microphone, speakers and headphones, makes the first two
 * the defaults, and offers helpers that build either half of the graph: microphone to logging
 * sink, or tone source through a mixer to the output. Each test picks its devices, adds the halves
 * it needs, starts the engine, moves simulated time forward and then inspects the log, the played
 * samples or the change counter. Device choice comes before graph building where it matters, since
 * the helpers read the nodes' formats as they connect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

namespace simplat {
namespace {

using namespace std::chrono_literals;

// What the engine's sink received: each channel's samples, and how the buffers came.
struct SinkLog {
    std::mutex mutex;
    std::vector<std::vector<float>> channels;  // guarded by mutex
    std::uint32_t buffers = 0;                 // per call; guarded by mutex
    int calls = 0;                             // guarded by mutex
};

class VoiceEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each sample carries its own frame number, negated outside channel 0, so a lost, repeated
        // or swapped sample shows up as a wrong value.
        world.set_input_signal(mic, [](std::uint64_t frame, std::uint32_t channel) {
            return channel == 0 ? static_cast<float>(frame) : -static_cast<float>(frame);
        });
        world.set_default_input(mic);
        world.set_default_output(speakers);
    }

    // Connects the microphone to a sink that logs it.
    void add_sink() {
        const auto sink = engine->make_sink([this](const TimeStamp*, std::uint32_t frames, const BufferList* in) {
            std::lock_guard lock(log.mutex);
            // Sizes the log before it is indexed; samples already logged survive as long as the
            // buffer count stays the same.
            log.channels.resize(in->count);
            log.buffers = in->count;
            ++log.calls;
            for (std::uint32_t b = 0; b < in->count; ++b) {
                const auto* data = static_cast<const float*>(in->buffers[b].data);
                // Takes exactly `frames` floats from each buffer, which holds only for one channel
                // per buffer; interleaved stereo would carry twice as many.
                log.channels[b].insert(log.channels[b].end(), data, data + frames);
            }
            return Status::kOk;
        });
        ASSERT_EQ(engine->attach(sink), Status::kOk);
        ASSERT_EQ(engine->connect(engine->input_node(), sink, engine->output_format(engine->input_node())),
                  Status::kOk);
    }

    // Plays a 1 kHz tone at 48 kHz mono through a mixer into the output node.
    void add_tone() {
        const StreamFormat mono = float32_format(48000, 1, false);
        const auto source = engine->make_source(
            mono, [this](bool* silence, const TimeStamp*, std::uint32_t frames, BufferList* out) {
                auto* data = static_cast<float*>(out->buffers[0].data);
                // `rendered` runs on across callbacks, so the sine's phase has no jump at buffer
                // borders. One period is 48 frames: frame 12 gives sin(pi/2) = 1.
                for (std::uint32_t i = 0; i < frames; ++i, ++rendered) {
                    data[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * rendered / 48000.0));
                }
                *silence = false;
                return Status::kOk;
            });
        const auto mixer = engine->make_mixer();
        ASSERT_EQ(engine->attach(source), Status::kOk);
        ASSERT_EQ(engine->attach(mixer), Status::kOk);
        ASSERT_EQ(engine->connect(source, mixer, mono), Status::kOk);
        // The mixer's output takes the output node's format as it is now, so a test that wants
        // another device must choose it before calling this helper.
        ASSERT_EQ(engine->connect(mixer, engine->output_node(), engine->output_format(engine->output_node())),
                  Status::kOk);
    }

    void observe() {
        engine->observe_configuration_changes([this] { ++changes; });
    }

    // Must stay the first member: the initializers below call it, and members are built in
    // declaration order.
    World world;
    const ObjectId mic = world.add_device({.uid = "mic", .nominal_rate = 44100, .input_channels = 2});
    const ObjectId speakers = world.add_device({.uid = "spk", .output_channels = 2});
    const ObjectId headphones = world.add_device({.uid = "hp", .nominal_rate = 44100, .output_channels = 2});
    std::shared_ptr<VoiceEngine> engine = world.make_voice_engine();
    SinkLog log;
    double rendered = 0;  // frames of tone rendered; I/O thread only
    int changes = 0;
    std::string error;
};

// The amplitude of a 1 kHz sine at `rate` in one channel of interleaved samples.
double tone_level(const std::vector<float>& x, std::size_t channel, std::size_t channels, double rate) {
    // Correlates the channel with a sine and a cosine, so the starting phase does not matter. For
    // A*sin(w + p) over many periods, s is near n*A*cos(p)/2 and c near n*A*sin(p)/2; their hypot
    // is n*A/2, and 2/n scales that to A. The channel needs at least one sample, or the result is
    // 0/0.
    double s = 0;
    double c = 0;
    std::size_t n = 0;
    for (std::size_t i = channel; i < x.size(); i += channels, ++n) {
        const double w = 2 * std::numbers::pi * 1000 * static_cast<double>(n) / rate;
        s += x[i] * std::sin(w);
        c += x[i] * std::cos(w);
    }
    return 2 * std::hypot(s, c) / static_cast<double>(n);
}

TEST_F(VoiceEngineTest, CarriesTheMicrophoneToItsSinkAndItsSourceToTheChosenOutput) {
    ASSERT_EQ(engine->set_voice_processing_enabled(true, &error), Status::kOk);
    engine->set_ducking({.advanced = false, .level = 10});
    const StreamFormat in = engine->output_format(engine->input_node());
    EXPECT_EQ(in.sample_rate, 44100.0);
    EXPECT_EQ(in.channels_per_frame, 2u);
    add_sink();
    // Chosen before add_tone(), which then connects the mixer at 44100 Hz while the source stays
    // at 48000 Hz, so the tone has to pass a rate conversion.
    ASSERT_EQ(engine->set_output_device(headphones, &error), Status::kOk);
    EXPECT_EQ(engine->output_format(engine->output_node()).sample_rate, 44100.0);
    add_tone();
    engine->prepare();
    ASSERT_EQ(engine->start(&error), Status::kOk) << error;
    EXPECT_TRUE(engine->is_running());
    world.advance(1s);

    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.buffers, 2u);  // one buffer per channel
        ASSERT_EQ(log.channels.size(), 2u);
        // One second at 44100 Hz is 44100 frames; the bound leaves 100 frames of slack.
        ASSERT_GE(log.channels[0].size(), 44000u);
        // Exact comparison is sound because a float holds every whole number up to 2^24, far above
        // these frame numbers. It also proves that the input starts at frame 0 and is not
        // resampled.
        for (std::size_t i = 0; i < log.channels[0].size(); ++i) {
            ASSERT_EQ(log.channels[0][i], static_cast<float>(i));
            ASSERT_EQ(log.channels[1][i], -static_cast<float>(i));
        }
    }
    const PlayedAudio played = world.played(headphones);
    EXPECT_EQ(played.channels, 2u);
    ASSERT_GE(played.samples.size(), 2u * 44000);
    // Past the converter's first few milliseconds, the tone is whole in both channels.
    const std::vector<float> settled(played.samples.begin() + 2 * 4410, played.samples.end());
    // The cut is 2 * 4410 interleaved samples, 100 ms at 44100 Hz. Being even, it leaves channel 0
    // first.
    EXPECT_NEAR(tone_level(settled, 0, 2, 44100), 1.0, 0.02);
    EXPECT_NEAR(tone_level(settled, 1, 2, 44100), 1.0, 0.02);
    EXPECT_TRUE(world.played(speakers).samples.empty());
    EXPECT_TRUE(engine->voice_processing_enabled());
    EXPECT_EQ(engine->ducking().level, 10u);

    engine->stop();
    // Counted after the stop, so an unchanged count 100 ms later shows that the sink is no longer
    // called.
    const int calls = log.calls;
    world.advance(100ms);
    EXPECT_EQ(log.calls, calls);
    EXPECT_FALSE(engine->is_running());
}

TEST_F(VoiceEngineTest, AChangeOfTheDevicesItUsesStopsItAndTellsItsObserversOnce) {
    add_tone();
    observe();
    ASSERT_EQ(engine->start(&error), Status::kOk) << error;
    world.advance(50ms);
    EXPECT_FALSE(world.played(speakers).samples.empty());

    world.set_default_input(kNoObject);  // not used by a playback-only engine
    // Lets pending notifications run, so that the zero below means none was sent rather than none
    // yet delivered.
    world.run_until_idle();
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(engine->is_running());

    world.set_default_output(headphones);
    world.set_default_output(speakers);  // a burst: the engine has stopped at the first
    world.run_until_idle();
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(engine->is_running());
    const std::uint64_t cycles = world.cycles(speakers);
    world.advance(50ms);
    EXPECT_EQ(world.cycles(speakers), cycles);

    // Rebuilt on a chosen device, it follows that device, not the default.
    ASSERT_EQ(engine->set_output_device(headphones, &error), Status::kOk);
    // The graph is not built again: the source and mixer connections outlive the stop.
    ASSERT_EQ(engine->start(&error), Status::kOk) << error;
    world.set_default_output(kNoObject);
    world.run_until_idle();
    EXPECT_EQ(changes, 1);
    // Moves the headphones from 44100 to 48000 Hz; a new rate on the device in use counts as a
    // configuration change.
    ASSERT_EQ(testing::write(world, headphones, testing::global(prop::kNominalRate), 48000.0), Status::kOk);
    world.run_until_idle();
    EXPECT_EQ(changes, 2);

    // Started again before each further trigger, because a stopped engine reports no more changes,
    // as the burst above shows.
    ASSERT_EQ(engine->start(&error), Status::kOk) << error;
    world.post_engine_configuration_change();
    world.run_until_idle();
    EXPECT_EQ(changes, 3);
    ASSERT_EQ(engine->start(&error), Status::kOk) << error;
    world.remove_device(headphones);
    world.run_until_idle();
    EXPECT_EQ(changes, 4);
}

TEST_F(VoiceEngineTest, InjectedFailuresAndMissingDevices) {
    world.inject_failure({.call = Call::kEnableVoiceProcessing, .status = Status::kUnspecified});
    EXPECT_EQ(engine->set_voice_processing_enabled(true, &error), Status::kUnspecified);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(engine->voice_processing_enabled());

    // Emptied first, so that the text found afterwards must come from the next call.
    error.clear();
    world.inject_failure({.call = Call::kSetOutputDevice, .status = Status::kIllegalOperation});
    EXPECT_EQ(engine->set_output_device(headphones, &error), Status::kIllegalOperation);
    EXPECT_FALSE(error.empty());
    // This call reports the device's own fault, so the injected failure was spent on the call
    // before it.
    EXPECT_EQ(engine->set_output_device(mic, &error), Status::kBadDevice);  // no output stream
    EXPECT_FALSE(engine->output_device().has_value());

    add_tone();
    world.inject_failure({.call = Call::kStartEngine, .status = Status::kUnspecified, .times = 2});
    for (int i = 0; i < 2; ++i) {
        error.clear();
        EXPECT_EQ(engine->start(&error), Status::kUnspecified);
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(engine->is_running());
    }
    // Both injected failures are used up, and the same graph starts without being rebuilt.
    ASSERT_EQ(engine->start(&error), Status::kOk);
    world.advance(20ms);
    EXPECT_FALSE(world.played(speakers).samples.empty());  // the default output, as none was taken
    engine->stop();

    // A microphone graph without a default input cannot start.
    world.set_default_input(kNoObject);
    const StreamFormat none = engine->output_format(engine->input_node());
    EXPECT_EQ(none.sample_rate, 0.0);
    EXPECT_EQ(none.channels_per_frame, 0u);
    // Attaching and connecting succeed even with the zeroed format; the missing input surfaces
    // only at the start, and fails it although the tone half is still connected.
    add_sink();
    EXPECT_EQ(engine->start(&error), Status::kBadDevice);

    // Nothing connected: nothing to run.
    auto empty = world.make_voice_engine();
    // Needs a fresh engine, since the fixture's one already has connections.
    EXPECT_EQ(empty->start(&error), Status::kIllegalOperation);
}

}  // namespace
}  // namespace simplat
