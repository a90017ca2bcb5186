// The voice engine through the C interface, over the simulated platform on virtual time:
// microphone capture, playback on the preferred output, and the debounced rebuilds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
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

// Renders 0.5, or only the first `limit` frames of each call when a limit is set.
struct Voice {
    // Atomic because render() reads it from the engine's callback while the test body changes it.
    // The default is larger than a callback can ask for, so no call is cut short.
    std::atomic<std::uint32_t> limit{UINT32_MAX};
    // Writes n samples and returns n; the rest of the buffer is left untouched, and filling it is
    // up to the engine. With a limit of 100 and 512 frames asked for, 100 are written and 412 are
    // not.
    static std::uint32_t render(void* context, float* samples, std::uint32_t frames) {
        const std::uint32_t n = std::min(frames, static_cast<Voice*>(context)->limit.load());
        std::fill(samples, samples + n, 0.5f);
        return n;
    }
};

// The fields are positional: voice processing, capture_mic, playback, then a member left empty.
// The messages expected by the configuration test show which position is which.
constexpr qxak_voice_io_config kFull{1, 1, 1, {}};
constexpr qxak_voice_io_config kPlayback{0, 0, 1, {}};

class VoiceIoTest : public testing::KitTest {
protected:
    void SetUp() override {
        world.set_input_signal(mic, [](std::uint64_t, std::uint32_t) { return 0.25f; });
        world.set_default_input(mic);
        world.set_default_output(speakers);
    }

    void TearDown() override {
        if (io != nullptr) {
            qxak_voice_io_destroy(io);
        }
        // The preferred output is set without an engine handle and outlives the engine, so it is
        // cleared here to keep it from reaching the next test.
        qxak_output_set_preferred(nullptr);
    }

    // Returns the status unchecked, for tests that expect a refusal; open() is the variant that
    // demands success. The addresses of log and voice are passed as contexts and must stay valid
    // until the engine is destroyed.
    int32_t create(const qxak_voice_io_config& config) {
        return qxak_voice_io_create(&config, &CaptureLog::record, &log, &Voice::render, &voice, &io);
    }

    void open(const qxak_voice_io_config& config) { ASSERT_EQ(create(config), 0) << *last_error_text(); }

    // Whether the device played the rendered voice in the last stretch of time.
    bool plays_voice(ObjectId device, std::chrono::milliseconds stretch = 100ms) {
        // Empties both devices first, so that just the audio of this stretch is judged. The test
        // for exactly 0.5 works because render() writes that value and no other. Calling this
        // moves virtual time on, which matters to tests that count delays.
        world.take_played(speakers);
        world.take_played(device);
        world.advance(stretch);
        const simplat::PlayedAudio played = world.take_played(device);
        return std::count(played.samples.begin(), played.samples.end(), 0.5f) > 0;
    }

    // Failed starts are included, which lets the back-off test measure the gaps between attempts.
    std::vector<std::uint64_t> engine_starts() const {
        std::vector<std::uint64_t> times;
        for (const simplat::CallRecord& call : world.calls()) {
            if (call.call == Call::kStartEngine) {
                times.push_back(call.host_time);
            }
        }
        return times;
    }

    const ObjectId mic = world.add_device({.uid = "mic", .name = "Mic", .input_channels = 1});
    const ObjectId speakers = world.add_device({.uid = "spk", .name = "Speakers", .output_channels = 2});
    CaptureLog log;
    Voice voice;
    qxak_voice_io* io = nullptr;
};

// Every case must fail with -1 and its own message before an engine start is tried. In the first
// case both callbacks are given, so the flags alone are at fault; in the third both are missing
// and the microphone is reported first.
TEST_F(VoiceIoTest, ConfigurationIsCheckedBeforeAnythingIsBuilt) {
    struct Case {
        qxak_voice_io_config config;
        bool with_capture;
        bool with_render;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{1, 0, 0, {}}, true, true, "voice IO needs capture_mic or playback"},
        {{0, 1, 0, {}}, false, true, "capture_mic requires a mic callback"},
        {{0, 1, 1, {}}, false, false, "capture_mic requires a mic callback"},
        {{0, 0, 1, {}}, true, false, "playback requires a render callback"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qxak_voice_io_create(&c.config, c.with_capture ? &CaptureLog::record : nullptr, &log,
                                       c.with_render ? &Voice::render : nullptr, &voice, &io),
                  -1);
        EXPECT_EQ(io, nullptr);
        EXPECT_EQ(last_error_text(), c.message);
    }
    EXPECT_TRUE(engine_starts().empty());
}

TEST_F(VoiceIoTest, MicrophoneDenialFailsCaptureButNotPlayback) {
    struct Case {
        std::uint32_t authorization;
        int32_t full;
    };
    // The values 1 and 2 refuse the capture with -4, while 0 and 3 let it open. Playback alone
    // must open under all four, as it needs no microphone.
    for (const Case c : {Case{1, -4}, Case{2, -4}, Case{0, 0}, Case{3, 0}}) {
        world.set_microphone_authorization(c.authorization);
        world.clear_calls();
        EXPECT_EQ(create(kFull), c.full) << c.authorization;
        if (c.full != 0) {
            EXPECT_EQ(last_error_text(), "microphone access is denied");
            EXPECT_TRUE(engine_starts().empty());
        }
        qxak_voice_io_destroy(io);
        io = nullptr;
        EXPECT_EQ(create(kPlayback), 0) << c.authorization;
        qxak_voice_io_destroy(io);
        io = nullptr;
    }
}

TEST_F(VoiceIoTest, BuildFailuresAreReportedAtCreation) {
    struct Case {
        const char* what;
        std::optional<Call> fault;
        bool without_input;
        int32_t code;
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"voice processing refused", Call::kEnableVoiceProcessing, false, -9, "enabling voice processing failed: "},
        {"engine does not start", Call::kStartEngine, false, -9, "AVAudioEngine failed to start: "},
        {"no input device", std::nullopt, true, -5, "no usable input device"},
    };
    for (const Case& c : cases) {
        if (c.fault) {
            // Applies to one call by default, so the fault is spent by the creation it is meant
            // for.
            world.inject_failure({.call = *c.fault});
        }
        world.set_default_input(c.without_input ? simplat::kNoObject : mic);
        EXPECT_EQ(create(kFull), c.code) << c.what;
        EXPECT_EQ(io, nullptr);
        // Just the beginning is compared, because what follows the colon is the platform's own
        // text. A missing error becomes an empty string and fails the check.
        EXPECT_TRUE(last_error_text().value_or("").starts_with(c.prefix)) << c.what;
        world.clear_failures();
    }
    // Playback alone never touches the input side.
    world.set_default_input(simplat::kNoObject);
    // The configuration below asks for voice processing, and that step is set to fail. Creation
    // succeeds all the same, so the step is not attempted when there is no microphone to process.
    world.inject_failure({.call = Call::kEnableVoiceProcessing});
    EXPECT_EQ(create({1, 0, 1, {}}), 0) << *last_error_text();
}

TEST_F(VoiceIoTest, CarriesTheMicrophoneToTheCallbackAndTheVoiceToTheOutput) {
    open(kFull);
    EXPECT_EQ(qxak_voice_io_is_running(io), 1);
    EXPECT_TRUE(plays_voice(speakers, 200ms));
    // Stops the test if too little arrived, so the loop below cannot pass on an empty log.
    ASSERT_GT(log.frames(), 4800u);
    for (const auto& call : log.calls) {
        ASSERT_FALSE(call.samples.empty());
        EXPECT_FLOAT_EQ(call.samples.front(), 0.25f);
    }
    // The first build does not count as a rebuild.
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 0u);
}

TEST_F(VoiceIoTest, ShortRendersArePaddedWithSilence) {
    // A limit below the callback's request leaves part of each buffer unrendered. Finding both 0.5
    // and 0.0 in the output shows that the voice is played and the remainder is silent.
    voice.limit = 100;
    open(kPlayback);
    world.take_played(speakers);
    world.advance(100ms);
    const simplat::PlayedAudio played = world.take_played(speakers);
    EXPECT_GT(std::count(played.samples.begin(), played.samples.end(), 0.5f), 0);
    EXPECT_GT(std::count(played.samples.begin(), played.samples.end(), 0.0f), 0);
    voice.limit = 0;
    world.advance(100ms);  // let what was rendered before drain
    EXPECT_FALSE(plays_voice(speakers));
}

TEST_F(VoiceIoTest, PreferenceSetBeforeCreationIsUsedAndARejectedDeviceFallsBack) {
    const ObjectId headphones = world.add_device({.uid = "hp", .name = "Buds", .output_channels = 2});
    qxak_output_set_preferred("hp");
    open(kPlayback);
    EXPECT_TRUE(plays_voice(headphones));
    qxak_voice_io_destroy(io);
    io = nullptr;

    // The device refuses to be selected once. Creation still succeeds, and the voice goes to the
    // default output although "hp" is present and preferred.
    world.inject_failure({.call = Call::kSetOutputDevice});
    open(kPlayback);
    EXPECT_TRUE(plays_voice(speakers));
    EXPECT_FALSE(plays_voice(headphones));
}

TEST_F(VoiceIoTest, FollowsThePreferredOutputAsItIsChosenUnpluggedAndReplugged) {
    // Not const, because replugging yields a new object id. The preference is held by uid, so the
    // device that comes back as "hp" is recognised under its new id.
    ObjectId headphones = world.add_device({.uid = "hp", .name = "Buds", .output_channels = 2});
    open(kFull);
    qxak_output_set_preferred("hp");
    // Changes are acted on after a delay of 200 ms, so 300 ms covers one rebuild.
    world.advance(300ms);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 1u);
    EXPECT_TRUE(plays_voice(headphones));

    qxak_output_set_preferred("hp");  // already there: nothing happens
    world.advance(1s);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 1u);

    // The preference is kept while its device is gone: playback moves to the default output, and
    // returns without another call once the device is back.
    world.remove_device(headphones);
    world.advance(300ms);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 2u);
    EXPECT_EQ(qxak_voice_io_is_running(io), 1);
    EXPECT_TRUE(plays_voice(speakers));

    headphones = world.add_device({.uid = "hp", .name = "Buds", .output_channels = 2});
    world.advance(300ms);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 3u);
    EXPECT_TRUE(plays_voice(headphones));

    qxak_output_set_preferred("");  // clearing: back to the default output
    world.advance(300ms);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 4u);
    EXPECT_TRUE(plays_voice(speakers));
}

TEST_F(VoiceIoTest, UnprocessedMicrophoneKeepsTheDefaultOutput) {
    world.add_device({.uid = "hp", .name = "Buds", .output_channels = 2});
    qxak_output_set_preferred("hp");
    // Microphone without voice processing is the combination that stays on the default output; the
    // same preference does move the engine under kFull and kPlayback.
    open({0, 1, 1, {}});
    EXPECT_TRUE(plays_voice(speakers));
    // Each device-list change finds the engine off the preferred device and rebuilds it,
    // again on the default output.
    world.add_device({.uid = "other", .output_channels = 2});
    world.advance(300ms);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 1u);
    EXPECT_TRUE(plays_voice(speakers));
}

TEST_F(VoiceIoTest, BurstOfConfigurationChangesGivesOneRebuild) {
    open(kFull);
    // Posted at 0, 50 and 100 ms, all inside the 200 ms delay, so they merge. The long advance
    // afterwards gives a surplus rebuild time to show.
    for (int i = 0; i < 3; ++i) {
        world.post_engine_configuration_change();
        world.advance(50ms);
    }
    world.advance(2s);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 1u);
    EXPECT_EQ(qxak_voice_io_is_running(io), 1);
}

TEST_F(VoiceIoTest, FailingRebuildsBackOffAndTheFirstSuccessResetsTheDelay) {
    open(kPlayback);
    // Six failures, then a success, so seven starts are expected. The record is cleared next to
    // keep the start made by open() out of the count.
    world.inject_failure({.call = Call::kStartEngine, .times = 6});
    world.clear_calls();
    const std::uint64_t start = world.now_ns();
    world.post_engine_configuration_change();
    // Ends at 61 s, just short of the seventh attempt at 61.2 s. Six rebuilds have failed by then
    // and the count is still 0, since just successful ones are counted.
    world.advance(61s);
    EXPECT_EQ(qxak_voice_io_is_running(io), 0);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 0u);
    world.advance(500ms);
    EXPECT_EQ(qxak_voice_io_is_running(io), 1);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 1u);
    std::vector<double> seconds;
    for (const std::uint64_t t : engine_starts()) {
        seconds.push_back(static_cast<double>(t - start) / 1e9);
    }
    ASSERT_EQ(seconds.size(), 7u);
    // The first attempt comes after the 200 ms delay. The gaps are then 1, 2, 4, 8 and 16 s, and
    // the last is 30 s where doubling would give 32.
    const std::vector<double> expected = {0.2, 1.2, 3.2, 7.2, 15.2, 31.2, 61.2};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(seconds[i], expected[i], 1e-6) << i;
    }

    world.inject_failure({.call = Call::kStartEngine});
    world.clear_calls();
    world.post_engine_configuration_change();
    world.advance(2s);
    const std::vector<std::uint64_t> again = engine_starts();
    ASSERT_EQ(again.size(), 2u);
    // The delay is back at 1 s; without the reset by the earlier success it would still be 30 s.
    EXPECT_NEAR(static_cast<double>(again[1] - again[0]) / 1e9, 1.0, 1e-6);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 2u);
}

TEST_F(VoiceIoTest, ARebuildThatRaisesIsLoggedAndRetried) {
    open(kPlayback);
    qx::testing::LogCapture logs;
    world.inject_failure({.call = Call::kStartEngine, .raise = true});
    world.post_engine_configuration_change();
    // The platform's queue runs the rebuild without a catch: nothing may escape it.
    ASSERT_NO_THROW(world.advance(300ms));
    EXPECT_EQ(qxak_voice_io_is_running(io), 0);
    EXPECT_TRUE(testing::logged_one_raised_failure(logs, "qxak.voiceio", "rebuild"));
    // The retry is still due, 1 s later.
    ASSERT_NO_THROW(world.advance(1s));
    EXPECT_EQ(qxak_voice_io_is_running(io), 1);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 1u);
    EXPECT_TRUE(plays_voice(speakers));
}

TEST_F(VoiceIoTest, AfterStopNothingIsRebuilt) {
    open(kFull);
    // Leaves a rebuild waiting when the stop comes, so the stop has to cancel it. The changes made
    // after the stop check that no listener is left to ask for another.
    world.post_engine_configuration_change();
    EXPECT_EQ(qxak_voice_io_stop(io), 0);
    EXPECT_EQ(qxak_voice_io_stop(io), 0);
    world.post_engine_configuration_change();
    world.add_device({.uid = "other", .output_channels = 2});
    // Clears the start made by open(), so that a start found below could come just from a rebuild.
    world.clear_calls();
    world.advance(5s);
    EXPECT_TRUE(engine_starts().empty());
    EXPECT_EQ(qxak_voice_io_is_running(io), 0);
    EXPECT_EQ(qxak_voice_io_rebuild_count(io), 0u);
}

}  // namespace
}  // namespace qxak
