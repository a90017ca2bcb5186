#include "qx/engine/provider_session_run.hpp"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <limits>
#include <optional>
#include <vector>

#include "qx/rt/interval.hpp"
#include "qx/rt/selector.hpp"
#include "qx/speaker/speaker_labeler.hpp"
#include "qx/testing/allocation_count.hpp"
#include "qx/testing/log_capture.hpp"
#include "speaker_test_support.hpp"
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
    std::vector<bool> provider_got;
    for (auto msg = labeller.try_recv(); msg; msg = labeller.try_recv()) {
        if (auto* samples = std::get_if<SpeakerInput::Samples>(&msg->value)) {
            heard.push_back(samples->samples);
            provider_got.push_back(samples->provider_got);
        }
    }
    // Every tick's audio, in order, the chunks the provider never got too, marked so.
    ASSERT_EQ(heard.size(), played.size());
    EXPECT_TRUE(heard == played);
    std::vector<bool> expected_got(played.size(), true);
    std::fill(expected_got.end() - 3, expected_got.end(), false);
    EXPECT_EQ(provider_got, expected_got);
    EXPECT_EQ(h.rig.meter->unsent_samples.load(), 3U * 1000);  // exact, not whole 10 ms frames
    EXPECT_EQ(h.rig.meter->unsent_frames.load(), 3U * 2);
    EXPECT_EQ(h.far->chunks().size(), providers::kAudioQueueCapacity);
    EXPECT_FALSE(h.outcome);
}

// After the provider's queue refused 2 s of audio (it stopped reading for 4 s; its queue
// holds 2 s), a new voice speaks. The provider's boundary times leave out what it never
// got; the labeller hears everything. Each line still gets its own voice's label.
TEST(ProviderSessionRun, AfterAStalledUplinkEachLineCarriesItsOwnVoicesLabel) {
    auto [link, queue] = speaker::speaker_channel();
    RunHarness h(test_caps(), {true, true, false}, 1440000, std::move(link));
    // One 20 ms tick of `samples`; the provider reads what is queued unless it stalls.
    const auto tick = [&](const std::vector<float>& samples, bool provider_reads) {
        h.rig.play(samples);
        h.rig.advance(20ms);
        if (provider_reads) (void)h.far->chunks();
    };
    const auto ticks = [&](int n, const std::vector<float>& samples, bool provider_reads) {
        for (int i = 0; i < n; ++i) tick(samples, provider_reads);
    };
    const std::vector<float> loud = tone(960, -10.0F);  // one voice (the extractor: loud)
    const std::vector<float> soft = tone(960, -30.0F);  // another (soft)
    const std::vector<float> quiet(960, 0.0F);

    ticks(125, loud, true);  // provider time 0 - 2500 ms
    ticks(25, quiet, true);
    ticks(200, loud, false);  // the stall: 2 s queued (3000 - 5000 ms), then 2 s refused
    (void)h.far->chunks();    // the provider reads again
    ticks(25, quiet, true);
    ticks(125, soft, true);  // provider time 5500 - 8000 ms
    ticks(25, quiet, true);
    ASSERT_EQ(h.rig.meter->unsent_samples.load(), 100U * 960);
    // The provider's boundaries, in its own time.
    const auto boundary = [&](const char* id, std::uint64_t start, std::uint64_t end) {
        ASSERT_TRUE(h.far->events.try_send(ProviderEvent::SpeechBoundary{.item_id = id, .start_ms = start, .end_ms = end}));
    };
    boundary("a1", 0, 2500);
    boundary("a2", 3000, 5000);
    boundary("b1", 5500, 8000);
    h.rig.settle();

    // The labeller, as its thread runs it, with an extractor that tells loud from soft.
    speaker::SpeakerLabeler labeler(std::make_unique<speaker::test::LoudnessExtractor>(),
                                    std::move(*audio::Resampler::create(48000, 16000)));
    std::map<std::string, std::uint32_t> speaker_of;
    std::vector<std::string> items;
    for (auto msg = queue.receiver.try_recv(); msg; msg = queue.receiver.try_recv()) {
        if (auto* b = std::get_if<SpeakerInput::Boundary>(&msg->value)) items.push_back(b->item_id);
        for (const auto& change : labeler.handle(*msg)) speaker_of[change.item_id] = change.speaker;
        queue.recycle(*msg);
    }
    ASSERT_EQ(items.size(), 3U);
    ASSERT_EQ(speaker_of.size(), 3U);
    EXPECT_EQ(speaker_of[items[0]], speaker_of[items[1]]);  // both the loud voice's
    EXPECT_NE(speaker_of[items[2]], speaker_of[items[0]]);  // the soft voice's own
    EXPECT_FALSE(h.outcome);
}

// What the test's virtual clock itself takes over `ticks` ticks, measured as the run's
// loop waits on it: a selector over the same kinds of branches, its ticks handled where
// their timer fires. (The clock parks each wait on the heap; the runtime's steady clock
// re-arms one timer and takes nothing.)
asio::awaitable<void> clock_only_loop(StreamRig& rig, rt::MpscReceiver<ProviderEvent> rx, int& handled) {
    rt::Interval tick(*rig.ctx.clock, kRunTick, rt::MissedTick::skip, rig.ctx.clock->now());
    rt::Selector select(rt::fair, rt::on_cancel(rig.cancel), rt::on_recv(rx), rt::on_tick(tick));
    select.handle_at_wake<2>([&](rt::Instant) {
        ++handled;
        return true;
    });
    for (;;) {
        auto next = co_await select();
        if (next.index() != 2) co_return;  // cancelled
        ++handled;
    }
}

std::size_t virtual_clock_allocations(int warmup, int ticks) {
    StreamRig rig;
    auto [tx, rx] = rt::Mpsc<ProviderEvent>::bounded(4);
    int handled = 0;
    asio::co_spawn(asio::make_strand(rig.ioc), clock_only_loop(rig, std::move(rx), handled), asio::detached);
    rig.settle();
    for (int i = 0; i < warmup; ++i) rig.advance(20ms);
    std::size_t allocations = 0;
    {
        qx::testing::AllocationCount count;
        for (int i = 0; i < ticks; ++i) rig.advance(20ms);
        allocations = count.value();
    }
    rig.cancel.cancel();
    rig.settle();
    EXPECT_GE(handled, warmup + ticks);
    return allocations;
}

// A tick whose audio does not grow takes no memory: the PCM chunks come back from the
// provider to the run's pool, the labeller's blocks from the labeller to the link's, and
// the queues keep the room they once had. Counted beyond what the test's clock takes.
TEST(ProviderSessionRun, TicksOfSteadyAudioAllocateNothing) {
    auto [link, queue] = speaker::speaker_channel();
    RunHarness h(test_caps(), {true, true, false}, 1440000, std::move(link));
    const std::vector<float> speech = tone(960, -30.0F);
    // One tick; then the provider sends what it got and the labeller handles its block,
    // each dropping what it took as it would.
    const auto tick = [&] {
        h.rig.play(speech);
        h.rig.advance(20ms);
        while (auto chunk = h.far->audio.try_recv()) {
        }
        while (auto msg = queue.receiver.try_recv()) {
            if (auto* b = std::get_if<SpeakerInput::Samples>(&msg->value)) queue.budget->give_back(b->samples.size());
            queue.recycle(*msg);
        }
    };
    for (int i = 0; i < 50; ++i) tick();  // the buffers and queues find their size
    std::size_t allocations = 0;
    {
        qx::testing::AllocationCount count;
        for (int i = 0; i < 200; ++i) tick();
        allocations = count.value();
    }
    EXPECT_EQ(allocations, virtual_clock_allocations(50, 200));
    EXPECT_EQ(h.rig.meter->unsent_samples.load(), 0U);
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
    auto controls = h.far->controls();
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0], ProviderControl(ProviderControl::End{}));
    h.far->events.try_send(ProviderEvent::Closed{"done"});  // the provider closes at once
    h.rig.settle();
    ASSERT_TRUE(h.outcome);
    EXPECT_TRUE(h.outcome->is<RunOutcome::ModeChanged>());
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
    while (h.far->control.size() == 0 && h.rig.clock.now() - quiet_from < 3s) {
        h.rig.play(tone(960, -60.0F));
        h.rig.advance(20ms);
    }
    const auto took = h.rig.clock.now() - quiet_from;
    EXPECT_GE(took, 1000ms);
    EXPECT_LE(took, 1040ms);
    auto controls = h.far->controls();
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0], ProviderControl(ProviderControl::End{}));
    h.far->events.try_send(ProviderEvent::Closed{"done"});
    h.rig.settle();
    ASSERT_TRUE(h.outcome);
    EXPECT_TRUE(h.outcome->is<RunOutcome::Ended>());
    EXPECT_EQ(std::get<RunOutcome::Ended>(h.outcome->value).error, std::nullopt);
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
    auto controls = h.far->controls();
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0], ProviderControl(ProviderControl::End{}));
    // A provider with nothing in flight closes at once, and the run ends without a wait.
    h.far->events.try_send(ProviderEvent::Closed{"done"});
    h.rig.settle();
    ASSERT_TRUE(h.outcome);
    EXPECT_TRUE(h.outcome->is<RunOutcome::Cancelled>());
}

// Plays `ticks` ticks of a tone at `db` to a service that reads every chunk; stops early
// when the run puts something on the control queue or ends.
void speak(RunHarness& h, int ticks, float db = -30.0F) {
    for (int i = 0; i < ticks && h.far->control.size() == 0 && !h.outcome; ++i) {
        h.rig.play(tone(960, db));
        h.rig.advance(20ms);
        (void)h.far->chunks();
    }
}

// The ends a run makes itself, each made while the provider is in the middle of a line
// (20 ms after the run's start); each end is put on the control queue as `end` returns.
struct EndCase {
    const char* name;
    std::optional<std::chrono::seconds> lifetime;
    void (*end)(RunHarness&);
    bool (*expected)(const RunOutcome&);
};

const EndCase kEndCases[] = {
    {"stop", std::nullopt, [](RunHarness& h) { h.rig.cancel.cancel(); },
     [](const RunOutcome& o) { return o.is<RunOutcome::Cancelled>(); }},
    {"pause", std::nullopt,
     [](RunHarness& h) {
         h.rig.mode_tx.send(StreamMode{false, true, false});
         h.rig.advance(20ms);  // taken at the next tick
     },
     [](const RunOutcome& o) { return o.is<RunOutcome::ModeChanged>(); }},
    // Quiet from the start: the rotation falls due 20 s before the 30 s lifetime.
    {"rotation", std::chrono::seconds(30), [](RunHarness& h) { h.rig.advance(10s - 20ms); },
     [](const RunOutcome& o) { return o == RunOutcome(RunOutcome::Ended{}); }},
    // Speech that the service reads but never answers: a connection lost.
    {"unanswered", std::nullopt, [](RunHarness& h) { speak(h, 1100); },
     [](const RunOutcome& o) {
         return o == RunOutcome(RunOutcome::Ended{
                         providers::ProviderError{providers::ProviderError::Kind::Network, "no answer to 20 s of speech"}});
     }},
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RunEnd : public ::testing::TestWithParam<EndCase> {};

INSTANTIATE_TEST_SUITE_P(Ends, RunEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The stored final lines of the rig's session.
// The capabilities of the provider in the case (its lifetime, for a rotation).
providers::ProviderCapabilities case_caps() {
    auto caps = test_caps();
    caps.session_lifetime = RunEnd::GetParam().lifetime;
    return caps;
}

std::vector<Segment> finals_of(RunHarness& h) {
    return h.rig.pieces->with([](PieceStore& s) { return s.finals(); });
}

// The run has ended as the case expects, and the last of its `count` final lines reads so.
void expect_ended_with_line(RunHarness& h, std::size_t count, std::string_view source, std::string_view target) {
    ASSERT_TRUE(h.outcome);
    EXPECT_TRUE(RunEnd::GetParam().expected(*h.outcome));
    const auto finals = finals_of(h);
    ASSERT_EQ(finals.size(), count);
    EXPECT_EQ(finals.back().source_text, source);
    EXPECT_EQ(finals.back().target_text, target);
    EXPECT_EQ(finals.back().stability, Stability::Final);
}

TEST_P(RunEnd, KeepsTheProvidersLastLineUntilItCloses) {
    RunHarness h(case_caps());
    h.far->events.try_send(ProviderEvent::SourceText{.item_id = "a", .text = "How are you today?"});
    h.rig.advance(20ms);
    GetParam().end(h);
    h.rig.advance(20ms);
    ASSERT_EQ(h.far->controls(), std::vector<ProviderControl>{ProviderControl(ProviderControl::End{})});
    ASSERT_FALSE(h.outcome) << "the run ended before the provider's last line";

    // The provider finishes its line, then closes.
    h.rig.advance(1200ms);
    h.far->events.try_send(ProviderEvent::TargetText{.item_id = "a", .text = "Wie geht es heute?"});
    h.far->events.try_send(ProviderEvent::Final{"a"});
    h.far->events.try_send(ProviderEvent::Closed{"done"});
    h.rig.settle();
    expect_ended_with_line(h, 1, "How are you today?", "Wie geht es heute?");
}

TEST_P(RunEnd, FinishesAnOpenLineWithItsTextWhenTheProviderNeverCloses) {
    RunHarness h(case_caps());
    h.far->events.try_send(ProviderEvent::SourceText{.item_id = "a", .text = "How are"});
    h.far->events.try_send(ProviderEvent::TargetText{.item_id = "a", .text = "Wie"});
    h.far->events.try_send(ProviderEvent::SourceText{.item_id = "b", .text = "Done."});
    h.far->events.try_send(ProviderEvent::Final{"b"});
    h.rig.advance(20ms);
    GetParam().end(h);
    h.rig.settle();
    ASSERT_EQ(h.far->controls(), std::vector<ProviderControl>{ProviderControl(ProviderControl::End{})});
    h.rig.advance(1980ms);  // the drain lasts at most 2 s
    EXPECT_FALSE(h.outcome);
    EXPECT_EQ(finals_of(h).size(), 1U);
    h.rig.advance(20ms);  // the bound
    expect_ended_with_line(h, 2, "How are", "Wie");
}

TEST_P(RunEnd, EventsStillArrivingAtTheBoundDoNotHoldTheEnd) {
    RunHarness h(case_caps());
    h.far->events.try_send(ProviderEvent::SourceText{.item_id = "a", .text = "How are"});
    h.rig.advance(20ms);
    GetParam().end(h);
    h.rig.settle();
    // The bound passes while the provider still has events on the way (one that never
    // stops sending always has one ready): the run takes at most the one its wait woke
    // for, leaves the rest unread and ends.
    h.rig.clock.advance(2000ms);
    for (int i = 0; i < 8; ++i) {
        h.far->events.try_send(ProviderEvent::SourceText{.item_id = "late" + std::to_string(i), .text = "more"});
    }
    h.rig.settle();
    ASSERT_TRUE(h.outcome);
    EXPECT_TRUE(GetParam().expected(*h.outcome));
    const auto finals = finals_of(h);
    ASSERT_FALSE(finals.empty());
    EXPECT_LE(finals.size(), 2U);
    EXPECT_EQ(finals.front().source_text, "How are");
}

// Speech counts from the service's last event, pauses left out; what the service never
// got (sending off, its queue full) or silence does not count.
TEST(ProviderSessionRun, TwentySecondsOfSpeechWithoutAnEventLoseTheConnection) {
    constexpr int kTwentySeconds = 1000;  // ticks of 20 ms
    struct Case {
        const char* name;
        void (*play)(RunHarness&);  // before the last stretch of speech
        int ticks;                  // of that stretch until End goes out
    };
    // The gate opens at the third 10 ms of speech (in the second tick), and stays open
    // for 400 ms of silence; the end goes out at the tick after the one that made 20 s.
    const Case cases[] = {
        {"speech alone", [](RunHarness&) {}, kTwentySeconds + 2},
        {"speech in two halves around a pause",
         [](RunHarness& h) {
             speak(h, kTwentySeconds / 2);
             speak(h, 250, -70.0F);  // 5 s of silence; the gate closes in its 20th tick
         },
         kTwentySeconds / 2 + 3 - 19},
        {"an event resets the count",
         [](RunHarness& h) {
             speak(h, kTwentySeconds - 100);
             h.far->events.try_send(ProviderEvent::SpeechBoundary{.item_id = "a"});
         },
         kTwentySeconds + 1},
        {"the provider's own notes are no answer",
         [](RunHarness& h) {
             speak(h, kTwentySeconds - 100);
             h.far->events.try_send(ProviderEvent::Opened{"resumed"});
             h.far->events.try_send(ProviderEvent::Warning{"qwen: websocket uplink degraded; switching to aoq"});
             h.far->events.try_send(ProviderEvent::Warning{"openai sent an unparseable event"});
         },
         102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunHarness h;
        c.play(h);
        int ticks = 0;
        for (; ticks < 2 * kTwentySeconds && h.far->control.size() == 0; ++ticks) speak(h, 1);
        EXPECT_EQ(ticks, c.ticks);
        ASSERT_EQ(h.far->controls(), std::vector<ProviderControl>{ProviderControl(ProviderControl::End{})});
        h.far->events.try_send(ProviderEvent::Closed{"done"});
        h.rig.settle();
        ASSERT_TRUE(h.outcome);
        EXPECT_EQ(*h.outcome, RunOutcome(RunOutcome::Ended{providers::ProviderError{
                                  providers::ProviderError::Kind::Network, "no answer to 20 s of speech"}}));
    }

    struct Quiet {
        const char* name;
        void (*play)(RunHarness&);  // 60 s of it
    };
    const Quiet quiet[] = {
        {"silence", [](RunHarness& h) { speak(h, 3 * kTwentySeconds, -70.0F); }},
        {"an answer every 10 s",
         [](RunHarness& h) {
             for (int i = 0; i < 6; ++i) {
                 speak(h, kTwentySeconds / 2);
                 h.far->events.try_send(ProviderEvent::SourceText{.item_id = "a", .text = "Hi"});
             }
         }},
        // The development server's pace: a line after 1 s of audio, then one every 3 s.
        {"the development server's script",
         [](RunHarness& h) {
             speak(h, 50);
             for (int i = 0; i < 20; ++i) {
                 h.far->events.try_send(ProviderEvent::SourceText{.item_id = "a", .text = "Hi"});
                 speak(h, 150);
             }
         }},
        {"short utterances, each answered once it ends",
         [](RunHarness& h) {
             for (int i = 0; i < 24; ++i) {
                 speak(h, 75);           // 1.5 s of speech
                 speak(h, 50, -70.0F);   // 1 s of quiet
                 h.far->events.try_send(ProviderEvent::SourceText{.item_id = "a", .text = "Hi"});
             }
         }},
        {"a slow first answer",
         [](RunHarness& h) {
             speak(h, kTwentySeconds - 50);  // 19 s of speech before the service answers
             for (int i = 0; i < 8; ++i) {
                 h.far->events.try_send(ProviderEvent::SourceText{.item_id = "a", .text = "Hi"});
                 speak(h, 250);
             }
         }},
        {"sending off",
         [](RunHarness& h) {
             h.rig.meter->send_audio = false;
             speak(h, 3 * kTwentySeconds);
         }},
        {"a service that reads nothing",  // its full queue is no answer to wait for
         [](RunHarness& h) {
             for (int i = 0; i < 3 * kTwentySeconds; ++i) {
                 h.rig.play(tone(960, -30.0F));
                 h.rig.advance(20ms);
             }
         }},
    };
    for (const Quiet& q : quiet) {
        SCOPED_TRACE(q.name);
        RunHarness h;
        q.play(h);
        EXPECT_EQ(h.far->control.size(), 0U);
        EXPECT_FALSE(h.outcome);
    }
}

// A provider that replaces a lost connection itself is told, and the run goes on; every
// further 20 s of unanswered speech tell it again.
TEST(ProviderSessionRun, UnansweredSpeechTellsAResumingProviderItsConnectionIsLost) {
    auto caps = test_caps();
    caps.resumes_lost_connections = true;
    RunHarness h(caps);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        speak(h, 1100);
        ASSERT_EQ(h.far->controls(),
                  std::vector<ProviderControl>{ProviderControl(ProviderControl::ConnectionLost{})});
        EXPECT_FALSE(h.outcome);
    }
    h.far->events.try_send(ProviderEvent::SourceText{.item_id = "a", .text = "Hi"});  // answered again
    speak(h, 900);
    EXPECT_EQ(h.far->control.size(), 0U);
    EXPECT_FALSE(h.outcome);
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
