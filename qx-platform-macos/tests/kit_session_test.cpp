// A whole session in the simulated world: a meeting application plays the other side's
// speech and records the virtual microphone, the user speaks into the default
// microphone, and the engine (mock provider) runs its session over the kit backend with
// the real virtual-microphone plug-in carrying the feed to the microphone. The world
// runs in real time, as a machine would, so the engine's own threads drive it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

#include "qx/platform_macos/mac_audio_backend.hpp"
#include "qxak/platform.hpp"
#include "session_fixture.hpp"
#include "simplat/world.hpp"
#include "vmsim/plugin_loopback.hpp"

namespace qx::platform_macos::test {
namespace {

using namespace std::chrono_literals;
using engine::UiEvent;

// A tone of `hz` at `level`, as a signal of the world.
auto tone(double hz, float level) {
    return [hz, level](std::uint64_t frame, std::uint32_t) {
        return level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / 48000.0));
    };
}

// The power of `hz` in `samples` (48000 Hz), by the Goertzel recurrence.
double power_at(std::span<const float> samples, double hz) {
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
    double s1 = 0;
    double s2 = 0;
    for (const float x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(samples.size());
}

// Whether some 0.1 s of `samples` holds the translated voice (the mock's 330 Hz and 495 Hz
// tones, each clearly present) with no more than a trace of the user's
// own 1 kHz microphone (a tenth of either tone).
bool has_translated_voice(const std::vector<float>& samples) {
    constexpr std::size_t kWindow = 4800;
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow / 2) {
        const std::span<const float> window(samples.data() + at, kWindow);
        const double low = power_at(window, 330);
        const double high = power_at(window, 495);
        const double mic = power_at(window, 1000);
        if (low > 0.5 && high > 0.5 && low > 10 * mic && high > 10 * mic) return true;
    }
    return false;
}

bool has_final(const qx::testing::RecordingEventSink::Events& events, Channel stream) {
    return std::ranges::any_of(events, [stream](const UiEvent& e) {
        const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value);
        return s != nullptr && s->segment.stream == stream && s->segment.stability == Stability::Final &&
               !s->segment.target_text.empty();
    });
}

TEST(KitSession, MeetingSpeechBecomesSubtitlesAndTranslatedSpeechReachesTheVirtualMicrophone) {
    simplat::World world({.real_time = true});
    qxak::PlatformBinding binding(world);
    auto loopback = vmsim::PluginLoopback::Load(QX_VMIC_BUNDLE_DIR);
    ASSERT_TRUE(loopback.has_value()) << loopback.error();
    const simplat::LoopbackPair pair = world.add_loopback_pair({.backend = *loopback});

    // The user's microphone hears 1 kHz; the speakers are the default output.
    const auto mic = world.add_device({.uid = "builtin-mic", .name = "MacBook Microphone", .input_channels = 1});
    const auto speakers = world.add_device({.uid = "builtin-spk", .name = "MacBook Speakers", .output_channels = 2});
    world.set_input_signal(mic, tone(1000, 0.2F));
    world.set_default_input(mic);
    world.set_default_output(speakers);
    world.set_microphone_authorization(simplat::mic_auth::kAuthorized);
    world.set_system_audio_preflight(0);

    // The meeting application is in a call: it plays the other side at 600 Hz and records
    // the virtual microphone.
    const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true, .name = "zoom.us"});
    world.play(zoom, {.signal = tone(600, 0.2F), .rate = 48000, .channels = 2});
    world.start_recording(zoom, pair.mic);

    auto backend = make_kit_backend();
    ASSERT_TRUE(backend) << backend.error().message();
    engine::test::SessionRig rig(true, *backend);
    rig.engine = std::make_shared<engine::Engine>(std::move(rig.parts), Settings::defaults());

    auto request = engine::test::zh_en_request(false);
    request.channels.speak_mode = SpeakMode::Continuous;
    request.meeting_bundle_id = "us.zoom.xos";
    auto started = rig.run(rig.engine->start_session(request));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(rig.engine->state().meeting);
    EXPECT_EQ(rig.engine->state().meeting->bundle_id, "us.zoom.xos");

    // The mock speaks after 4 s of audio on each stream and finishes an utterance 1.2 s later.
    EXPECT_TRUE(rig.sink->wait_until([](const auto& events) { return has_final(events, Channel::Them); }, 60s));
    EXPECT_TRUE(rig.sink->wait_until([](const auto& events) { return has_final(events, Channel::Me); }, 60s));
    // The translated speech (0.8 s) follows the final text; wait until the meeting
    // application has recorded it (looked at five times a second: each look reads the
    // whole recording).
    bool voiced = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !voiced && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(200ms);
        voiced = has_translated_voice(world.recorded(zoom).samples);
    }
    ASSERT_TRUE(rig.run(rig.engine->stop_session()));
    world.stop_recording(zoom);
    EXPECT_EQ((*loopback)->first_failure(), hal::kOk);

    // The "them" subtitle is the meeting's line, heard through the process tap.
    const auto segments = rig.sink->of<UiEvent::SegmentUpdate>();
    const auto them = std::ranges::find_if(segments, [](const auto& s) {
        return s.segment.stream == Channel::Them && s.segment.stability == Stability::Final;
    });
    ASSERT_NE(them, segments.end());
    EXPECT_EQ(them->segment.target_text, "先把交付时间表定下来，再谈价格。");

    // The meeting application recorded the translated voice, and not the user's own
    // microphone, which speaking mutes in the feed.
    EXPECT_TRUE(voiced) << "no translated voice on the virtual microphone";
}

}  // namespace
}  // namespace qx::platform_macos::test
