/*
 * Feeds provider events one at a time into the event handler and checks what they leave behind:
 * segments in the UI sink, pieces in the store, messages on the labeller and polish queues, queued
 * output audio, meter values and log lines. The handler is called directly, with no session loop,
 * so each effect can be checked as soon as the call returns. State builds up in the run state and
 * the rig from one event to the next, so the order of events within a test matters: text comes
 * before the speech or final for the same item. Each harness starts afresh, and loops over cases
 * build a new one per case.
 */
#include "qx/engine/provider_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "qx/testing/log_capture.hpp"
#include "stream_rig.hpp"

namespace qx::engine::test {
namespace {

using namespace std::chrono_literals;
using providers::ProviderError;

// The event handlers on the rig, with a run state of generation 3.
struct EventHarness {
    // The defaults give an output ring of 1440000 frames, 30 s at 48 kHz, so only tests that pass
    // a small ring run into its limit.
    explicit EventHarness(Channel channel = Channel::Them, std::uint64_t output_frames = 1440000,
                          bool speech = true)
        : rig(channel, output_frames), run(make_run(rig, speech)) {}

    // `speech` goes into both the capabilities and the stream mode, so the two agree on whether
    // translated speech is expected. The two resamplers fix the rates the tests count with: 48 kHz
    // capture to 16 kHz for the provider, and 24 kHz provider speech to 48 kHz output.
    static RunState make_run(StreamRig& rig, bool speech) {
        auto [session, ends] = fake_session();
        auto caps = test_caps();
        caps.translated_speech = speech;
        return RunState(std::move(session), caps, 3, StreamMode{true, speech, false},
                        std::move(*audio::Resampler::create(48000, 16000)),
                        std::move(*audio::Resampler::create(24000, 48000)), rig.clock.now());
    }

    // An empty result means the run goes on; a value is the outcome that ends it.
    std::optional<RunOutcome> handle(ProviderEvent ev) { return handle_provider_event(std::move(ev), run, rig.ctx); }

    // Lists updates, not pieces: a piece that changes twice appears twice, oldest update first.
    // Sizes checked against this count emissions, and `back()` is the latest state shown.
    std::vector<Segment> segments() {
        std::vector<Segment> out;
        for (auto& s : rig.sink->of<UiEvent::SegmentUpdate>()) out.push_back(s.segment);
        return out;
    }

    // Must stay declared before `run`: members are built in this order, and `make_run` reads the
    // rig's clock.
    StreamRig rig;
    RunState run;
};

// Two bytes per 16-bit sample, so the default 480 samples are 960 bytes, or 20 ms at 24 kHz. Each
// sample is 0x1010 = 4112 rather than zero, so the output level has something to show.
ProviderEvent speech(std::string item, std::size_t samples = 480) {
    return ProviderEvent::Audio{.item_id = std::move(item), .pcm = std::vector<std::uint8_t>(samples * 2, 0x10)};
}

TEST(ProviderEvents, ItemIdsCarryTheGeneration) {
    EventHarness h;
    h.handle(ProviderEvent::SourceText{.item_id = "abc", .text = "hello"});
    h.handle(ProviderEvent::Final{.item_id = "abc"});
    auto finals = h.rig.pieces->with([](PieceStore& s) { return s.finals(); });
    ASSERT_EQ(finals.size(), 1U);
    // The same provider id in the next generation is a new piece.
    h.run.generation = 4;
    h.handle(ProviderEvent::SourceText{.item_id = "abc", .text = "again"});
    h.handle(ProviderEvent::Final{.item_id = "abc"});
    finals = h.rig.pieces->with([](PieceStore& s) { return s.finals(); });
    ASSERT_EQ(finals.size(), 2U);
    // Both finals came from provider id "abc"; only the generation, 3 and then 4, keeps the second
    // from overwriting the first.
    EXPECT_NE(finals[0].id, finals[1].id);
    EXPECT_EQ(finals[1].source_text, "again");
}

TEST(ProviderEvents, BoundariesGoToTheLabellerWithRewrittenIds) {
    EventHarness h;
    auto [tx, rx] = rt::Mpsc<SpeakerInput>::unbounded();
    h.rig.ctx.speaker = SpeakerLink{std::move(tx)};
    h.handle(ProviderEvent::SpeechBoundary{.item_id = "abc", .start_ms = 100, .end_ms = 900});
    auto msg = rx.try_recv();
    ASSERT_TRUE(msg);
    // The generation is put before the provider's id, so "abc" in generation 3 becomes "3:abc";
    // the times pass through unchanged.
    EXPECT_EQ(*msg, SpeakerInput(SpeakerInput::Boundary{.end_ms = 900, .item_id = "3:abc", .start_ms = 100}));
}

// A provider's label is left out only when a labeller is linked and its labels are active. A link
// alone is not enough: until the flag is set, the provider's label still shows. There is no case
// for an active flag without a link, since the flag lives in the link.
TEST(ProviderEvents, ProviderSpeakerLabelsYieldToTheLocalLabeller) {
    struct Case {
        bool link;
        bool labels_active;
        bool label_passed;
    };
    for (const Case& c : {Case{false, false, true}, Case{true, false, true}, Case{true, true, false}}) {
        EventHarness h;
        if (c.link) {
            // The receiver goes away at the end of this block, before the event is handled. The
            // last two cases therefore differ in nothing but the flag.
            auto [tx, rx] = rt::Mpsc<SpeakerInput>::unbounded();
            h.rig.ctx.speaker = SpeakerLink{std::move(tx)};
            h.rig.ctx.speaker->labels_active->store(c.labels_active);
        }
        h.handle(ProviderEvent::SourceText{.item_id = "a", .text = "hi", .speaker = "Alice"});
        auto segs = h.segments();
        ASSERT_EQ(segs.size(), 1U);
        EXPECT_EQ(segs[0].speaker.has_value(), c.label_passed) << c.link << c.labels_active;
    }
}

TEST(ProviderEvents, FinalQueuesPolishOnlyForNonBlankTranslations) {
    EventHarness h;
    auto [tx, rx] = rt::Mpsc<PolishJob>::bounded(kPolishQueueCapacity);
    h.rig.ctx.polish = std::move(tx);
    h.handle(ProviderEvent::TargetText{.item_id = "a", .text = "  \t "});
    h.handle(ProviderEvent::Final{.item_id = "a"});
    // Checked before item "b" is sent, so a job found later can only be from "b". The blank line
    // still becomes a final segment, which the count at the end confirms.
    EXPECT_FALSE(rx.try_recv());
    h.handle(ProviderEvent::TargetText{.item_id = "b", .text = "你好"});
    h.handle(ProviderEvent::Final{.item_id = "b"});
    auto job = rx.try_recv();
    ASSERT_TRUE(job);
    auto segs = h.segments();
    // The job carries the segment's own id, not the provider's item id, so it can be matched to
    // the line on screen.
    EXPECT_EQ(job->id, segs.back().id);
    EXPECT_EQ(job->channel, Channel::Them);
    // Both finals were emitted.
    EXPECT_EQ(std::count_if(segs.begin(), segs.end(), [](const Segment& s) { return s.stability == Stability::Final; }),
              2);
}

TEST(ProviderEvents, AFullPolishQueueDropsFurtherLinesWithoutWaiting) {
    EventHarness h;
    auto [tx, rx] = rt::Mpsc<PolishJob>::bounded(kPolishQueueCapacity);
    h.rig.ctx.polish = std::move(tx);
    // One more than the queue's capacity of 32, with nothing read until the loop is over. This 33
    // and the ids "them-32" and "them-33" below must change along with `kPolishQueueCapacity`.
    for (int i = 1; i <= 33; ++i) {
        const std::string item = "i" + std::to_string(i);
        h.handle(ProviderEvent::TargetText{.item_id = item, .text = "line " + std::to_string(i)});
        h.handle(ProviderEvent::Final{.item_id = item});
    }
    // 32 lines wait; the 33rd is final and shown, but not polished.
    std::vector<std::string> queued;
    while (auto job = rx.try_recv()) queued.push_back(job->id);
    ASSERT_EQ(queued.size(), kPolishQueueCapacity);
    EXPECT_EQ(queued.front(), "them-1");
    EXPECT_EQ(queued.back(), "them-32");
    EXPECT_EQ(h.segments().back().id, "them-33");
    EXPECT_EQ(h.segments().back().stability, Stability::Final);
}

TEST(ProviderEvents, FinalClosesTheMeasurementWhenNoSpeechIsComing) {
    // Without translated speech the text is the last thing to time, so the final clears both the
    // start and the first-text flag, leaving them ready for the next utterance.
    EventHarness h(Channel::Them, 1440000, /*speech=*/false);
    h.run.utterance_start = h.rig.clock.now();
    h.handle(ProviderEvent::TargetText{.item_id = "a", .text = "x"});
    EXPECT_TRUE(h.run.first_text_measured);
    h.handle(ProviderEvent::Final{.item_id = "a"});
    EXPECT_FALSE(h.run.utterance_start);
    EXPECT_FALSE(h.run.first_text_measured);
}

TEST(ProviderEvents, FinalKeepsTheMeasurementOpenUntilSpeechArrives) {
    EventHarness h;
    h.run.utterance_start = h.rig.clock.now();
    h.handle(ProviderEvent::TargetText{.item_id = "a", .text = "x"});
    h.handle(ProviderEvent::Final{.item_id = "a"});
    EXPECT_TRUE(h.run.utterance_start);
    h.handle(speech("a"));
    // A second final for the same item still closes the measurement, now that audio has arrived;
    // the first one left it open.
    h.handle(ProviderEvent::Final{.item_id = "a"});
    EXPECT_FALSE(h.run.utterance_start);
}

TEST(ProviderEvents, SpeechIsPlayedAndMarksThePieceSpokenOnce) {
    EventHarness h;
    h.handle(ProviderEvent::TargetText{.item_id = "a", .text = "你好"});
    h.handle(speech("a"));
    EXPECT_EQ(h.rig.output_out.queued(), 960U);  // 480 samples at 24 kHz -> 960 at 48 kHz
    EXPECT_GT(h.rig.meter->output_level_db.load(), -100.0F);
    h.handle(speech("a"));
    auto segs = h.segments();
    ASSERT_EQ(segs.size(), 2U);  // the text, then the spoken mark; the second block emits nothing
    EXPECT_TRUE(segs[1].spoken);
}

TEST(ProviderEvents, SpeechIsDroppedWhilePlaybackIsOffButStillMeasured) {
    // Each pass turns off one of two switches, `play_output` or `output_ready`, and leaves the
    // other alone: either one by itself stops playback.
    for (int which = 0; which < 2; ++which) {
        EventHarness h;
        (which == 0 ? h.rig.meter->play_output : h.rig.meter->output_ready) = false;
        h.run.utterance_start = h.rig.clock.now();
        // The clock moves only here, so the first-audio time is exactly 70 ms from the utterance
        // start, even though the audio itself is thrown away.
        h.rig.advance(70ms);
        h.handle(ProviderEvent::TargetText{.item_id = "a", .text = "你好"});
        h.handle(speech("a"));
        EXPECT_EQ(h.rig.meter->first_audio_ms.load(), 70U);
        EXPECT_EQ(h.rig.output_out.queued(), 0U);
        EXPECT_EQ(h.segments().size(), 1U);  // no spoken mark
    }
}

TEST(ProviderEvents, SpeechForAnUntranslatedItemIsDropped) {
    EventHarness h;  // target Zh
    // The source is already in the target language, so there is no translation to speak.
    h.handle(ProviderEvent::SourceText{.item_id = "a", .text = "你好", .language = Language::Zh});
    h.handle(speech("a"));
    EXPECT_EQ(h.rig.output_out.queued(), 0U);
    EXPECT_FALSE(h.segments().back().spoken);
}

TEST(ProviderEvents, SpeechThatDoesNotFitIsNotMarkedSpoken) {
    EventHarness h(Channel::Them, /*output_frames=*/1000);
    h.handle(ProviderEvent::TargetText{.item_id = "a", .text = "你好"});
    h.handle(speech("a"));  // 960 of 1000 frames
    h.handle(ProviderEvent::TargetText{.item_id = "b", .text = "再见"});
    h.rig.advance(100ms);
    // Pushed straight into the output, past the handler: 960 + 40 = 1000 fills the ring without
    // marking a piece or counting a loss.
    h.rig.ctx.output.push(std::vector<float>(40, 0.0F));  // the ring is full now
    EXPECT_EQ(h.rig.meter->unplayed_samples.load(), 0U);
    h.handle(speech("b"));
    EXPECT_EQ(h.rig.meter->unplayed_samples.load(), 960U);  // counted where it is dropped
    auto segs = h.segments();
    ASSERT_FALSE(segs.empty());
    for (const auto& s : segs) {
        if (s.target_text == "再见") {
            EXPECT_FALSE(s.spoken);
        }
    }
    // The store is checked as well as the emitted updates, so a wrong mark that was never shown
    // would be caught too.
    auto finals = h.rig.pieces->with([](PieceStore& s) { return s.recent_segments(); });
    ASSERT_EQ(finals.size(), 2U);
    EXPECT_TRUE(finals[0].spoken);
    EXPECT_FALSE(finals[1].spoken);
}

// An oversize message of speech is cut to what the output ring holds before it is
// decoded: the rest could never be played, and decoding it would hold up the stream.
TEST(ProviderEvents, SpeechBeyondWhatTheOutputRingHoldsIsCutBeforeDecoding) {
    EventHarness h(Channel::Them, /*output_frames=*/1000);  // 500 samples at 24000 Hz
    h.handle(ProviderEvent::TargetText{.item_id = "a", .text = "你好"});
    h.handle(speech("a", 48000));  // 2 s at 24000 Hz
    EXPECT_LE(h.run.decoded.size(), 500U);
    EXPECT_GT(h.rig.output_out.queued(), 0U);
    // 48000 samples at 24 kHz would make 96000 frames at 48 kHz; at most 1000 fit, so at least
    // 95000 are lost.
    EXPECT_GE(h.rig.meter->unplayed_samples.load(), 95000U);  // the cut part counts as unplayed
}

// The first translated speech lost in a session is told at once, with the count so far;
// later losses are not (the session's end tells the total).
TEST(ProviderEvents, TheFirstLossOfTranslatedSpeechIsLoggedOnce) {
    qx::testing::LogCapture logs;
    EventHarness h(Channel::Me, /*output_frames=*/1000);
    h.handle(ProviderEvent::TargetText{.item_id = "a", .text = "你好"});
    h.handle(speech("a"));  // 960 of 1000 frames
    EXPECT_TRUE(logs.find("translated speech lost: the output queue is full").empty());
    h.handle(speech("a"));  // 40 fit
    h.handle(speech("a"));  // none fit
    const auto lines = logs.find("translated speech lost: the output queue is full");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(*lines[0].field("stream"), "me");
    // The count at the moment of the first loss: 960 - 40 = 920. The third block loses all of its
    // 960, which raises the meter to 1880 but adds no second line.
    EXPECT_EQ(*lines[0].field("unplayed_samples"), "920");
    EXPECT_EQ(h.rig.meter->unplayed_samples.load(), 920U + 960U);
}

TEST(ProviderEvents, ErrorsAndCloseEndTheRun) {
    using K = ProviderError::Kind;
    struct Case {
        K kind;
        bool ended;
    };
    // Rate limits, network and protocol errors and an ended session give `Ended`; errors of
    // credentials, configuration or support give `Failed`. Both carry the provider's error on.
    for (const Case& c : {Case{K::RateLimited, true}, Case{K::Network, true}, Case{K::Protocol, true},
                          Case{K::SessionEnded, true}, Case{K::Auth, false}, Case{K::NotConfigured, false},
                          Case{K::Unsupported, false}}) {
        EventHarness h;
        const ProviderError e{c.kind, "x"};
        auto outcome = h.handle(ProviderEvent::Error{e});
        ASSERT_TRUE(outcome);
        if (c.ended) {
            EXPECT_EQ(*outcome, RunOutcome(RunOutcome::Ended{e}));
        } else {
            EXPECT_EQ(*outcome, RunOutcome(RunOutcome::Failed{e}));
        }
    }
    // Capturing starts after the error cases, so the counts below cover only the close and the
    // warning.
    qx::testing::LogCapture logs;
    EventHarness h;
    // A plain close ends the run with no error attached, unlike `SessionEnded` above, which keeps
    // its error.
    EXPECT_EQ(h.handle(ProviderEvent::Closed{"bye"}), RunOutcome(RunOutcome::Ended{}));
    EXPECT_FALSE(h.handle(ProviderEvent::Warning{"slow"}));
    EXPECT_FALSE(h.handle(ProviderEvent::Opened{"x"}));
    auto closed = logs.find("provider closed session");
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(*closed[0].field("reason"), "bye");
    ASSERT_EQ(logs.find("provider warning").size(), 1U);
}

}  // namespace
}  // namespace qx::engine::test
