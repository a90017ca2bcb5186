// A whole session in the simulated world: a meeting application plays the other side's
// speech and records the virtual microphone, the user speaks into the default
// microphone, and the engine runs its session over the kit backend with the real
// virtual-microphone plug-in carrying the feed to the microphone. Both streams are served
// by the Volcengine provider against its scripted service on 127.0.0.1, which records
// the audio it is sent, so the test sees what the captured audio carried to the provider.
// The world runs in real time, as a machine would, so the engine's own threads drive it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "qx/platform_macos/mac_audio_backend.hpp"
#include "qx/providers/mock_provider.hpp"
#include "qx/testing/fake_seed_peer.hpp"
#include "qxak/platform.hpp"
#include "session_fixture.hpp"
#include "simplat/world.hpp"
#include "vmsim/plugin_loopback.hpp"

namespace qx::platform_macos::test {
namespace {

using namespace std::chrono_literals;
using engine::UiEvent;
using Peer = qx::testing::FakeSeedPeer;
using Action = Peer::Action;

constexpr const char* kKey = "volc-kit-session";
constexpr const char* kThemLine = "先把交付时间表定下来，再谈价格。";

// A tone of `hz` at `level`, as a signal of the world.
auto tone(double hz, float level) {
    return [hz, level](std::uint64_t frame, std::uint32_t) {
        return level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / 48000.0));
    };
}

// The power of `hz` in `samples` (at `rate`), by the Goertzel recurrence.
double power_at(std::span<const float> samples, double hz, double rate = 48000.0) {
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0;
    double s2 = 0;
    for (const float x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(samples.size());
}

// The amplitude of the `hz` tone in 16 kHz samples.
double level_at(std::span<const float> samples, double hz) {
    return 2 * std::sqrt(power_at(samples, hz, 16000.0) / static_cast<double>(samples.size()));
}

// The mock provider's translated voice (330 Hz and 495 Hz) as the service sends speech:
// 32-bit float samples at 24000 Hz.
std::string translated_voice_f32() {
    const std::vector<std::uint8_t>& pcm = providers::mock_tone();
    std::string out;
    for (std::size_t at = 0; at + 1 < pcm.size(); at += 2) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[at] | pcm[at + 1] << 8));
        const float value = static_cast<float>(sample) / 32768.0F;
        char bytes[4];
        std::memcpy(bytes, &value, 4);
        out.append(bytes, 4);
    }
    return out;
}

// What the service heard on each of its sessions, by source language ("en" is the
// meeting, "zh" the user): the 16 kHz samples of its audio frames, in order.
std::map<std::string, std::vector<float>> heard_by_source(const Peer& peer) {
    std::map<std::string, std::string> source_of;  // session id -> source language
    for (const auto& start : peer.requests_of(100)) {
        if (start.session_id && start.params) source_of[*start.session_id] = start.params->source_language;
    }
    std::map<std::string, std::vector<float>> heard;
    for (const auto& task : peer.requests_of(200)) {
        if (!task.session_id || !task.source_audio || !source_of.contains(*task.session_id)) continue;
        const std::string& bytes = task.source_audio->binary_data;
        auto& samples = heard[source_of[*task.session_id]];
        for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
            const auto lo = static_cast<std::uint8_t>(bytes[at]);
            const auto hi = static_cast<std::uint8_t>(bytes[at + 1]);
            samples.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8))) /
                              32768.0F);
        }
    }
    return heard;
}

// Whether some 0.1 s of `samples` holds the translated voice (the 330 Hz and 495 Hz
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
    // The service recognises and translates the meeting's line on every session and
    // answers with the translated voice (the user's session speaks it into the feed).
    const std::string voice = translated_voice_f32();
    Peer peer({.api_key = kKey});
    peer.after_handshake({
        Action::respond({.event = 650}),
        Action::respond({.event = 652, .text = "Let's lock the delivery schedule before we talk about price."}),
        Action::respond({.event = 653}),
        Action::respond({.event = 655, .text = kThemLine}),
        Action::respond({.event = 350}),
        Action::respond({.event = 352, .data = voice}),
        Action::respond({.event = 351}),
    });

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
    engine::test::SessionRig rig(false, *backend);
    rig.credentials->set(ProviderKind::Seed, {{"apiKey", kKey}, {"baseUrl", peer.url()}},
                         providers::CredentialSource::Keychain);
    rig.engine = std::make_shared<engine::Engine>(std::move(rig.parts), Settings::defaults());

    auto request = engine::test::zh_en_request(false);
    request.channels.speak_mode = SpeakMode::Continuous;
    request.meeting_bundle_id = "us.zoom.xos";
    auto started = rig.run(rig.engine->start_session(request));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(rig.engine->state().meeting);
    EXPECT_EQ(rig.engine->state().meeting->bundle_id, "us.zoom.xos");

    EXPECT_TRUE(rig.sink->wait_until([](const auto& events) { return has_final(events, Channel::Them); }, 60s));
    EXPECT_TRUE(rig.sink->wait_until([](const auto& events) { return has_final(events, Channel::Me); }, 60s));
    // A second and a half of each stream's audio reaches the service (80 ms frames).
    EXPECT_TRUE(peer.wait_until(
        [](const Peer& p) {
            const auto heard = heard_by_source(p);
            return heard.contains("en") && heard.contains("zh") && heard.at("en").size() >= 24000 &&
                   heard.at("zh").size() >= 24000;
        },
        30s));
    // The translated speech (0.8 s) follows; wait until the meeting application has
    // recorded it (looked at five times a second: each look reads the whole recording).
    bool voiced = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !voiced && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(200ms);
        voiced = has_translated_voice(world.recorded(zoom).samples);
    }
    ASSERT_TRUE(rig.run(rig.engine->stop_session()));
    world.stop_recording(zoom);
    EXPECT_EQ((*loopback)->first_failure(), hal::kOk);

    // The captured audio reached the provider: the meeting's stream carried the meeting
    // application's 600 Hz through the process tap, the user's stream the microphone's
    // 1 kHz, each without the other (a second of each, after the first 0.5 s).
    const auto heard = heard_by_source(peer);
    ASSERT_TRUE(heard.contains("en") && heard.contains("zh"));
    ASSERT_GE(heard.at("en").size(), 24000U);
    ASSERT_GE(heard.at("zh").size(), 24000U);
    const std::span<const float> them(heard.at("en").data() + 8000, 16000);
    const std::span<const float> me(heard.at("zh").data() + 8000, 16000);
    EXPECT_GT(level_at(them, 600), 0.1) << "the meeting's tone did not reach the provider";
    EXPECT_LT(level_at(them, 1000), level_at(them, 600) / 10);
    EXPECT_GT(level_at(me, 1000), 0.1) << "the microphone's tone did not reach the provider";
    EXPECT_LT(level_at(me, 600), level_at(me, 1000) / 10);

    // The "them" subtitle is the service's translation of the meeting's line.
    const auto segments = rig.sink->of<UiEvent::SegmentUpdate>();
    const auto final_them = std::ranges::find_if(segments, [](const auto& s) {
        return s.segment.stream == Channel::Them && s.segment.stability == Stability::Final;
    });
    ASSERT_NE(final_them, segments.end());
    EXPECT_EQ(final_them->segment.target_text, kThemLine);

    // The meeting application recorded the translated voice, and not the user's own
    // microphone, which speaking mutes in the feed.
    EXPECT_TRUE(voiced) << "no translated voice on the virtual microphone";
}

}  // namespace
}  // namespace qx::platform_macos::test
