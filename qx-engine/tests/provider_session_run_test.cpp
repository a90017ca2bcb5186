#include "qx/engine/provider_session_run.hpp"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "qx/testing/log_capture.hpp"
#include "stream_rig.hpp"

namespace qx::engine::test {
namespace {

using namespace std::chrono_literals;

// A run of one fake provider session on the rig.
struct RunHarness {
    explicit RunHarness(providers::ProviderCapabilities caps = test_caps(), StreamMode mode = {true, true, false},
                        std::uint64_t output_frames = 1440000, std::optional<SpeakerLink> speaker = std::nullopt)
        : rig(Channel::Them, output_frames) {
        rig.ctx.speaker = std::move(speaker);
        auto [session, ends] = fake_session();
        far = ends;
        asio::co_spawn(
            asio::make_strand(rig.ioc),  // on a strand, as in a session's task set
            [this, session = std::move(session), caps, mode]() mutable -> asio::awaitable<void> {
                outcome = co_await run_provider_session(std::move(session), caps, 1, mode, rig.ctx);
            },
            asio::detached);
        rig.settle();
    }

    StreamRig rig;
    std::shared_ptr<FarEnds> far;
    std::optional<RunOutcome> outcome;
};

TEST(VoiceGate, FollowsLevelsWithHysteresis) {
    VoiceGate gate;
    // 960 samples at -60 dBFS: two quiet chunks, gate stays closed.
    EXPECT_FALSE(gate.feed_samples(tone(960, -60.0F)));
    EXPECT_EQ(gate.quiet_ms, 20U);
    EXPECT_FALSE(gate.open);

    // Speech at -30 dBFS opens on the third chunk.
    EXPECT_FALSE(gate.feed(-30.0F));
    EXPECT_FALSE(gate.feed(-30.0F));
    EXPECT_TRUE(gate.feed(-30.0F));
    EXPECT_TRUE(gate.open);

    // Levels between the thresholds change nothing.
    for (int i = 0; i < 100; ++i) gate.feed(-46.0F);
    EXPECT_TRUE(gate.open);
    EXPECT_EQ(gate.quiet_ms, 0U);

    // 39 quiet chunks at -55 dBFS keep it open; the 40th closes it.
    for (int i = 0; i < 39; ++i) gate.feed(-55.0F);
    EXPECT_TRUE(gate.open);
    gate.feed(-55.0F);
    EXPECT_FALSE(gate.open);
}

TEST(VoiceGate, CountersSaturate) {
    VoiceGate gate;
    gate.quiet_ms = std::numeric_limits<std::uint32_t>::max() - 5;
    gate.feed(-80.0F);
    EXPECT_EQ(gate.quiet_ms, std::numeric_limits<std::uint32_t>::max());
}

TEST(Pcm16, RoundsHalfAwayFromZeroAndLimits) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {{1.0F, 32767},  {-1.0F, -32767}, {0.5F, 16384},
                          {-0.5F, -16384}, {2.0F, 32767},   {-2.0F, -32767},
                          {0.0F, 0},       {std::numeric_limits<float>::quiet_NaN(), 0},
                          {std::numeric_limits<float>::infinity(), 32767},
                          {-std::numeric_limits<float>::infinity(), -32767}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes;
        f32_to_pcm16(std::vector<float>{c.in}, bytes);
        ASSERT_EQ(bytes.size(), 2U);
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
        EXPECT_EQ(v, c.out) << c.in;
    }
}

// Around every half step of the scale (where rounding decides) and across a whole
// buffer at once, the conversion gives what lround of the exact product gives.
TEST(Pcm16, MatchesLroundOfTheProductAroundEveryHalfStep) {
    std::vector<float> in;
    for (int n = -32768; n < 32768; ++n) {
        const float half = static_cast<float>((n + 0.5) / 32767.0);
        in.push_back(std::nextafter(half, -2.0F));
        in.push_back(half);
        in.push_back(std::nextafter(half, 2.0F));
    }
    std::vector<std::uint8_t> bytes;
    f32_to_pcm16(in, bytes);
    ASSERT_EQ(bytes.size(), in.size() * 2);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float limited = std::clamp(in[i], -1.0F, 1.0F);
        const long expected = std::lround(static_cast<double>(limited) * 32767.0);
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        ASSERT_EQ(v, expected) << in[i];
    }
}

TEST(ProviderSessionRun, SendsCapturedAudioAsPcmAtTheInputRate) {
    RunHarness h;
    h.rig.play(tone(960, -30.0F));
    h.rig.advance(20ms);
    auto chunks = h.far->chunks();
    ASSERT_EQ(chunks.size(), 1U);
    EXPECT_EQ(chunks[0].size(), 320U * 2);  // 960 samples at 48 kHz -> 320 at 16 kHz
    EXPECT_NEAR(h.rig.meter->input_level_db.load(), -30.0F, 0.5F);
    EXPECT_FALSE(h.outcome);
}

TEST(ProviderSessionRun, OpensTheGateAndReportsVoiceActivity) {
    RunHarness h;
    h.rig.play(tone(1440, -30.0F));  // three loud chunks in one tick
    h.rig.advance(20ms);
    EXPECT_TRUE(h.rig.meter->voice_active.load());
    h.rig.play(tone(960, -60.0F));
    h.rig.advance(20ms);
    EXPECT_TRUE(h.rig.meter->voice_active.load());  // 20 ms of quiet is not enough
}

TEST(ProviderSessionRun, KeepAliveSilenceAfter200msWithoutCapture) {
    for (bool keep_alive : {false, true}) {
        auto caps = test_caps();
        caps.continuous_audio = keep_alive;
        RunHarness h(caps);
        h.rig.advance(180ms);  // ticks at 0..180 ms: under 200 ms without capture
        EXPECT_TRUE(h.far->chunks().empty()) << keep_alive;
        h.rig.advance(20ms);  // the tick at 200 ms
        auto chunks = h.far->chunks();
        if (keep_alive) {
            ASSERT_EQ(chunks.size(), 1U);
            EXPECT_EQ(chunks[0], PcmChunk(640, 0));  // 960 zeros -> 320 zero samples
        } else {
            EXPECT_TRUE(chunks.empty());
        }
        EXPECT_FLOAT_EQ(h.rig.meter->input_level_db.load(), -100.0F);
    }
}

TEST(ProviderSessionRun, SendAudioOffSendsSilenceOnlyToKeepAliveProviders) {
    for (bool keep_alive : {false, true}) {
        auto caps = test_caps();
        caps.continuous_audio = keep_alive;
        RunHarness h(caps);
        h.rig.meter->send_audio = false;
        h.rig.play(tone(1440, -30.0F));
        h.rig.advance(20ms);
        auto chunks = h.far->chunks();
        // The level and the gate follow the real audio either way.
        EXPECT_NEAR(h.rig.meter->input_level_db.load(), -30.0F, 0.5F);
        EXPECT_TRUE(h.rig.meter->voice_active.load());
        if (keep_alive) {
            ASSERT_EQ(chunks.size(), 1U);
            EXPECT_EQ(chunks[0], PcmChunk(960, 0));
        } else {
            EXPECT_TRUE(chunks.empty());
        }
    }
}

TEST(ProviderSessionRun, FullAudioQueueCountsUnsentFrames) {
    RunHarness h;
    for (std::size_t i = 0; i < providers::kAudioQueueCapacity; ++i) {
        h.rig.play(tone(960, -30.0F));
        h.rig.advance(20ms);
    }
    EXPECT_EQ(h.rig.meter->unsent_frames.load(), 0U);
    h.rig.play(tone(960, -30.0F));
    h.rig.advance(20ms);
    EXPECT_EQ(h.rig.meter->unsent_frames.load(), 2U);
    EXPECT_FALSE(h.outcome);
}

TEST(ProviderSessionRun, FullAudioQueueStillFeedsTheLabellerAndCountsTheSamplesNotSent) {
    auto [tx, labeller] = rt::Mpsc<SpeakerInput>::unbounded();
    RunHarness h(test_caps(), {true, true, false}, 1440000, SpeakerLink{std::move(tx)});
    // The provider reads nothing: its queue fills, then every later tick's chunk is dropped.
    std::vector<std::vector<float>> played;
    for (std::size_t i = 0; i < providers::kAudioQueueCapacity + 3; ++i) {
        played.push_back(tone(i < providers::kAudioQueueCapacity ? 960 : 1000, -30.0F));
        h.rig.play(played.back());
        h.rig.advance(20ms);
    }
    std::vector<std::vector<float>> heard;
    for (auto msg = labeller.try_recv(); msg; msg = labeller.try_recv()) {
        if (auto* samples = std::get_if<SpeakerInput::Samples>(&msg->value)) heard.push_back(samples->samples);
    }
    // Every tick's audio, in order, the chunks the provider never got too.
    ASSERT_EQ(heard.size(), played.size());
    EXPECT_TRUE(heard == played);
    EXPECT_EQ(h.rig.meter->unsent_samples.load(), 3U * 1000);  // exact, not whole 10 ms frames
    EXPECT_EQ(h.rig.meter->unsent_frames.load(), 3U * 2);
    EXPECT_EQ(h.far->chunks().size(), providers::kAudioQueueCapacity);
    EXPECT_FALSE(h.outcome);
}

TEST(ProviderSessionRun, FlushIsSentOncePerRelease) {
    RunHarness h;
    h.rig.meter->flush_requested = true;
    h.rig.advance(20ms);
    h.rig.advance(20ms);
    auto controls = h.far->controls();
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0], ProviderControl(ProviderControl::Flush{}));
    EXPECT_FALSE(h.rig.meter->flush_requested.load());
}

TEST(ProviderSessionRun, SameModeAgainChangesNothingAnotherModeEndsTheRun) {
    RunHarness h;
    h.rig.mode_tx.send(StreamMode{true, true, false});
    h.rig.advance(20ms);
    EXPECT_FALSE(h.outcome);
    EXPECT_TRUE(h.far->controls().empty());

    h.rig.mode_tx.send(StreamMode{true, false, false});
    h.rig.advance(20ms);
    ASSERT_TRUE(h.outcome);
    EXPECT_TRUE(h.outcome->is<RunOutcome::ModeChanged>());
    auto controls = h.far->controls();
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0], ProviderControl(ProviderControl::End{}));
}

TEST(ProviderSessionRun, GlossaryEditsReachTheProvider) {
    RunHarness h;
    h.rig.glossary_tx.send({GlossaryPair{"Orvandelle", std::nullopt}});
    h.rig.advance(20ms);
    h.rig.advance(20ms);
    auto controls = h.far->controls();
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0],
              ProviderControl(ProviderControl::UpdateGlossary{{GlossaryPair{"Orvandelle", std::nullopt}}}));
}

TEST(ProviderSessionRun, LatencyFieldsMeasureFromTheGateOpening) {
    RunHarness h;
    h.rig.play(tone(1440, -30.0F));
    h.rig.advance(20ms);  // the gate opens at the tick at 20 ms
    ASSERT_TRUE(h.rig.meter->voice_active.load());
    h.rig.advance(120ms);
    h.far->events.try_send(ProviderEvent::TargetText{.item_id = "a", .text = "你好"});
    h.rig.settle();
    EXPECT_EQ(h.rig.meter->first_text_ms.load(), 120U);
    h.rig.advance(40ms);
    h.far->events.try_send(ProviderEvent::TargetText{.item_id = "a", .text = "你好吗"});
    h.rig.settle();
    EXPECT_EQ(h.rig.meter->first_text_ms.load(), 120U);  // once per utterance
    h.far->events.try_send(ProviderEvent::Audio{.item_id = "a", .pcm = std::vector<std::uint8_t>(960, 0)});
    h.rig.settle();
    EXPECT_EQ(h.rig.meter->first_audio_ms.load(), 160U);
}

TEST(ProviderSessionRun, RotatesAfterAQuietSpellNearTheLifetime) {
    auto caps = test_caps();
    caps.session_lifetime = std::chrono::seconds(600);
    RunHarness h(caps);
    // Speech from 575 s on keeps the gate open past 580 s: no rotation.
    h.rig.advance(575s);
    ASSERT_FALSE(h.outcome);
    for (int i = 0; i < 400; ++i) {  // 8 s of speech
        h.rig.play(tone(960, -30.0F));
        h.rig.advance(20ms);
    }
    ASSERT_FALSE(h.outcome);
    // Quiet audio: the gate closes after 400 ms, the rotation follows 600 ms later.
    const auto quiet_from = h.rig.clock.now();
    while (!h.outcome && h.rig.clock.now() - quiet_from < 3s) {
        h.rig.play(tone(960, -60.0F));
        h.rig.advance(20ms);
    }
    ASSERT_TRUE(h.outcome);
    EXPECT_TRUE(h.outcome->is<RunOutcome::Ended>());
    EXPECT_EQ(std::get<RunOutcome::Ended>(h.outcome->value).error, std::nullopt);
    const auto took = h.rig.clock.now() - quiet_from;
    EXPECT_GE(took, 1000ms);
    EXPECT_LE(took, 1040ms);
    auto controls = h.far->controls();
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0], ProviderControl(ProviderControl::End{}));
}

TEST(ProviderSessionRun, NoRotationWithoutALifetime) {
    RunHarness h;
    h.rig.advance(1000s);
    EXPECT_FALSE(h.outcome);
}

TEST(ProviderSessionRun, ClosedEventQueueEndsTheRun) {
    RunHarness h;
    h.far->events.reset();
    h.rig.settle();
    ASSERT_TRUE(h.outcome);
    EXPECT_EQ(*h.outcome, RunOutcome(RunOutcome::Ended{}));
}

TEST(ProviderSessionRun, ClosedAudioQueueEndsTheRunAtTheNextChunk) {
    RunHarness h;
    h.far->audio = {};
    h.rig.advance(40ms);
    EXPECT_FALSE(h.outcome);  // nothing to send yet
    h.rig.play(tone(960, -30.0F));
    h.rig.advance(20ms);
    ASSERT_TRUE(h.outcome);
    EXPECT_EQ(*h.outcome, RunOutcome(RunOutcome::Ended{}));
}

TEST(ProviderSessionRun, ClosedControlQueueDropsItemsAndGoesOn) {
    RunHarness h;
    h.far->control = {};
    h.rig.meter->flush_requested = true;
    h.rig.advance(40ms);
    EXPECT_FALSE(h.outcome);
}

TEST(ProviderSessionRun, CancellationSendsEndAndReportsCancelled) {
    RunHarness h;
    h.rig.cancel.cancel();
    h.rig.settle();
    ASSERT_TRUE(h.outcome);
    EXPECT_TRUE(h.outcome->is<RunOutcome::Cancelled>());
    auto controls = h.far->controls();
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0], ProviderControl(ProviderControl::End{}));
}

TEST(ProviderSessionRun, StalledControlQueueIsGivenUpAfterTwoSeconds) {
    qx::testing::LogCapture logs;
    RunHarness h;
    // A provider that is alive but no longer reads its control queue.
    for (std::size_t i = 0; i < providers::kControlQueueCapacity; ++i) {
        h.rig.meter->flush_requested = true;
        h.rig.advance(20ms);
    }
    ASSERT_EQ(h.far->control.size(), providers::kControlQueueCapacity);
    h.rig.cancel.cancel();
    h.rig.settle();
    EXPECT_FALSE(h.outcome);  // End waits for room...
    h.rig.advance(1999ms);
    EXPECT_FALSE(h.outcome);
    h.rig.advance(1ms);  // ...for two seconds at most
    ASSERT_TRUE(h.outcome);
    EXPECT_TRUE(h.outcome->is<RunOutcome::Cancelled>());
    EXPECT_EQ(logs.find("provider control queue stalled").size(), 1U);
}

TEST(ProviderSessionRun, ControlSendWaitsForRoomWhenTheProviderReads) {
    RunHarness h;
    for (std::size_t i = 0; i < providers::kControlQueueCapacity; ++i) {
        h.rig.meter->flush_requested = true;
        h.rig.advance(20ms);
    }
    h.rig.meter->flush_requested = true;
    h.rig.advance(20ms);  // the 17th Flush waits
    h.rig.advance(500ms);
    EXPECT_EQ(h.far->controls().size(), providers::kControlQueueCapacity);  // taking them makes room
    h.rig.settle();
    auto rest = h.far->controls();
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0], ProviderControl(ProviderControl::Flush{}));
}

TEST(ProviderSessionRun, UnservableRatesFailAsUnsupported) {
    auto caps = test_caps();
    caps.input_sample_rate = 0;
    RunHarness h(caps);
    ASSERT_TRUE(h.outcome);
    EXPECT_EQ(*h.outcome, RunOutcome(RunOutcome::Failed{providers::ProviderError{
                              providers::ProviderError::Kind::Unsupported, "sample rate"}}));
}

}  // namespace
}  // namespace qx::engine::test
