#include "qx/speaker/speaker_labeler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qx/testing/log_capture.hpp"
#include "qx/testing/temp_dir.hpp"
#include "speaker_test_support.hpp"

namespace qx::speaker {
namespace {

using test::append;
using test::LoudnessExtractor;
using test::silence;
using test::tone;

constexpr std::uint32_t kIn = 48000;

SpeakerLabeler make_labeler() {
    return SpeakerLabeler(std::make_unique<LoudnessExtractor>(), std::move(*audio::Resampler::create(48000, 16000)));
}

// 48000 Hz audio in 20 ms blocks, as the stream sends it.
std::vector<SpeakerInput> blocks(const std::vector<float>& audio) {
    std::vector<SpeakerInput> out;
    for (std::size_t at = 0; at < audio.size(); at += 960) {
        const std::size_t n = std::min<std::size_t>(960, audio.size() - at);
        out.emplace_back(SpeakerInput::Samples{std::vector<float>(audio.begin() + at, audio.begin() + at + n)});
    }
    return out;
}

// A loud voice for 2 s, a soft one for 2 s, 0.5 s of silence after each; items "x" and
// "y" cover the two voices.
std::vector<SpeakerInput> two_voices() {
    std::vector<SpeakerInput> out;
    out.emplace_back(SpeakerInput::Boundary{.end_ms = 2000, .item_id = "x", .start_ms = 0});
    out.emplace_back(SpeakerInput::Boundary{.end_ms = 4500, .item_id = "y", .start_ms = 2500});
    auto audio = tone(2.0, 0.3, kIn);
    append(audio, silence(0.5, kIn));
    append(audio, tone(2.0, 0.08, kIn));
    append(audio, silence(0.5, kIn));
    for (auto& m : blocks(audio)) out.push_back(std::move(m));
    return out;
}

std::map<std::string, std::uint32_t> apply_all(SpeakerLabeler& l, std::vector<SpeakerInput> messages) {
    std::map<std::string, std::uint32_t> latest;
    for (auto& m : messages) {
        for (const auto& c : l.handle(std::move(m))) latest[c.item_id] = c.speaker;
    }
    return latest;
}

TEST(SpeakerLabeler, BoundariesLandOnTheClockFromTheLastReset) {
    auto l = make_labeler();
    apply_all(l, blocks(silence(1.0, kIn)));
    EXPECT_EQ(l.total(), 16000U);
    l.handle(SpeakerInput::Reset{});
    EXPECT_EQ(l.base(), 16000U);

    l.handle(SpeakerInput::Boundary{.end_ms = 500, .item_id = "a", .start_ms = 0});
    ASSERT_EQ(l.spans().size(), 1U);
    EXPECT_EQ(l.spans()[0].start, 16000U);
    EXPECT_EQ(l.spans()[0].end, 24000U);

    // The same item again updates its span, keeping the known end when none is given.
    l.handle(SpeakerInput::Boundary{.end_ms = std::nullopt, .item_id = "a", .start_ms = 100});
    ASSERT_EQ(l.spans().size(), 1U);
    EXPECT_EQ(l.spans()[0].start, 17600U);
    EXPECT_EQ(l.spans()[0].end, 24000U);

    // Times far beyond the clock's range saturate instead of wrapping.
    l.handle(SpeakerInput::Boundary{.end_ms = UINT64_MAX, .item_id = "b", .start_ms = UINT64_MAX / 8});
    EXPECT_EQ(l.spans()[1].end, UINT64_MAX);
    EXPECT_EQ(l.spans()[1].start, UINT64_MAX);
}

TEST(SpeakerLabeler, KeepsTheNewest300Items) {
    auto l = make_labeler();
    for (int i = 0; i <= 300; ++i) {
        l.handle(SpeakerInput::Boundary{.end_ms = 100, .item_id = "i" + std::to_string(i), .start_ms = 0});
    }
    ASSERT_EQ(l.spans().size(), 300U);
    EXPECT_EQ(l.spans().front().item_id, "i1");
    // The dropped item is never attributed, the kept ones are.
    std::vector<SpeakerInput> speech = blocks(tone(1.0, 0.3, kIn));
    for (auto& m : blocks(silence(0.5, kIn))) speech.push_back(std::move(m));
    const auto changed = apply_all(l, std::move(speech));
    EXPECT_FALSE(changed.contains("i0"));
    EXPECT_TRUE(changed.contains("i1"));
    EXPECT_TRUE(changed.contains("i300"));
}

TEST(SpeakerLabeler, AttributesItemsToTheVoicesThatOverlapThem) {
    auto l = make_labeler();
    auto changed = apply_all(l, two_voices());
    EXPECT_EQ(changed, (std::map<std::string, std::uint32_t>{{"x", 0}, {"y", 1}}));

    // The newest item without an end reaches to now, so it gains overlap as audio comes.
    l.handle(SpeakerInput::Boundary{.end_ms = std::nullopt, .item_id = "z", .start_ms = 5000});
    auto more = tone(1.5, 0.3, kIn);
    append(more, silence(0.5, kIn));
    changed = apply_all(l, blocks(more));
    EXPECT_EQ(changed, (std::map<std::string, std::uint32_t>{{"z", 0}}));
}

TEST(SpeakerLabeler, DroppedAudioStillMovesTheClockAndEndsTheOpenSegment) {
    auto l = make_labeler();
    apply_all(l, blocks(tone(1.0, 0.3, kIn)));
    const std::uint64_t before = l.total();
    EXPECT_TRUE(l.clusterer().history().empty());
    l.handle(SpeakerInput::Skipped{48000});
    EXPECT_EQ(l.total(), before + 16000);
    ASSERT_EQ(l.clusterer().history().size(), 1U);
    // Remainders of a third add up.
    l.handle(SpeakerInput::Skipped{1});
    l.handle(SpeakerInput::Skipped{1});
    EXPECT_EQ(l.total(), before + 16000);
    l.handle(SpeakerInput::Skipped{1});
    EXPECT_EQ(l.total(), before + 16001);
}

// Boundary times count only the audio the provider got: a time after a stretch it never
// got lands past that stretch on the labeller's clock, until the next reset.
TEST(SpeakerLabeler, BoundariesSkipTheStretchesTheProviderNeverGot) {
    auto l = make_labeler();
    apply_all(l, blocks(silence(1.0, kIn)));  // heard: 0 - 1000 ms
    for (auto& m : blocks(silence(0.5, kIn))) {  // never heard
        std::get<SpeakerInput::Samples>(m.value).provider_got = false;
        l.handle(std::move(m));
    }
    l.handle(SpeakerInput::Skipped{.samples = 48000, .unsent = 24000});  // 0.5 s more never heard
    struct Case {
        std::uint64_t ms;
        std::uint64_t at;  // on the labeller's clock
    };
    for (const Case c : {Case{500, 8000}, Case{999, 15984}, Case{1000, 32000}, Case{1200, 35200}}) {
        const std::string id = "t" + std::to_string(c.ms);
        l.handle(SpeakerInput::Boundary{.end_ms = std::nullopt, .item_id = id, .start_ms = c.ms});
        EXPECT_EQ(l.spans().back().start, c.at) << c.ms;
    }
    // A new provider session counts from its start, with nothing left out yet.
    l.handle(SpeakerInput::Reset{});
    l.handle(SpeakerInput::Boundary{.end_ms = std::nullopt, .item_id = "after", .start_ms = 100});
    EXPECT_EQ(l.spans().back().start, l.total() + 1600);
}

TEST(AttributeSpan, LargestOverlapWinsAndTheLowestIdOnEqualOverlap) {
    const std::uint64_t s = 16000;
    auto rec = [](std::uint32_t speaker, std::uint64_t start, std::uint64_t end) {
        return ClusterRecord{.embedding = {}, .start = start, .end = end, .weight = 1, .speaker = speaker};
    };
    const std::vector<ClusterRecord> history = {rec(7, 0, 1 * s), rec(3, 2 * s, 4 * s), rec(1, 4 * s, 6 * s),
                                                rec(3, 7 * s, 8 * s)};
    struct Case {
        std::uint64_t start;
        std::uint64_t until;
        std::optional<std::uint32_t> speaker;
    };
    const std::vector<Case> cases = {
        {2 * s, 6 * s, 1},              // 2 s of speaker 3, 2 s of speaker 1: the lower id
        {3 * s, 6 * s, 1},              // 1 s against 2 s
        {2 * s, 8 * s, 3},              // speaker 3 again later: 3 s against 2 s
        {s, 2 * s, std::nullopt},       // in a gap
        {5 * s, 5 * s, std::nullopt},   // an empty span
        {s / 2, 2 * s + 1, 7},          // 0.5 s against one sample
        {9 * s, 10 * s, std::nullopt},  // after every segment
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attribute_span(history, c.start, c.until), c.speaker) << c.start << ".." << c.until;
    }
}

// --- the labeller thread ---------------------------------------------------------------

struct Applied {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;
};

SpeakerLabelsConfig config_for(SpeakerQueue queue, const std::filesystem::path& model, std::shared_ptr<Applied> applied,
                               std::shared_ptr<std::atomic<bool>> active) {
    return SpeakerLabelsConfig{
        .model = model,
        .queue = std::move(queue),
        .labels_active = std::move(active),
        .apply =
            [applied](const std::string& id, const std::string& key) {
                std::lock_guard lock(applied->mutex);
                applied->calls.emplace_back(id, key);
            },
        .open_extractor = [](const std::filesystem::path&)
            -> std::expected<std::unique_ptr<EmbeddingExtractor>, std::string> {
            return std::make_unique<LoudnessExtractor>();
        },
    };
}

struct ThreadFixture : ::testing::Test {
    qx::testing::TempDir dir;
    std::filesystem::path model = dir.path() / "voiceprint.onnx";
    std::shared_ptr<Applied> applied = std::make_shared<Applied>();
    ThreadFixture() { std::ofstream(model) << "model"; }
};

TEST_F(ThreadFixture, LabelsAreOffWhenTheModelCannotBeUsed) {
    struct Case {
        std::string name;
        std::filesystem::path model;
        bool extractor_fails;
        std::string error;
    };
    const auto missing = dir.path() / "missing.onnx";
    const std::vector<Case> cases = {
        {"a directory", dir.path(), false, dir.path().string() + " not found"},
        {"a missing file", missing, false, missing.string() + " not found"},
        {"a model the extractor refuses", model, true, "cannot load " + model.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::testing::LogCapture logs;
        auto [link, queue] = speaker_channel();
        auto cfg = config_for(std::move(queue), c.model, applied, link.labels_active);
        if (c.extractor_fails) {
            cfg.open_extractor = [](const std::filesystem::path&)
                -> std::expected<std::unique_ptr<EmbeddingExtractor>, std::string> {
                return std::unexpected(std::string("no"));
            };
        }
        run_speaker_labels(std::move(cfg));
        const auto off = logs.find("speaker labels off");
        ASSERT_EQ(off.size(), 1U);
        EXPECT_EQ(off[0].level, log::Level::warn);
        EXPECT_EQ(off[0].target, "qx_engine::speakers");
        ASSERT_NE(off[0].field("error"), nullptr);
        EXPECT_EQ(*off[0].field("error"), c.error);
        if (c.extractor_fails) {
            ASSERT_NE(off[0].field("cause"), nullptr);
            EXPECT_EQ(*off[0].field("cause"), "no");
        }
        EXPECT_FALSE(link.labels_active->load());
        // The queue is closed: the stream's messages are dropped from now on.
        EXPECT_TRUE(link.sender.is_closed());
    }
}

TEST_F(ThreadFixture, RunsUntilTheStreamLetsGoAndAppliesEachChange) {
    qx::testing::LogCapture logs;
    auto [link, queue] = speaker_channel();
    auto active = link.labels_active;
    std::thread labels([cfg = config_for(std::move(queue), model, applied, active)]() mutable {
        run_speaker_labels(std::move(cfg));
    });
    for (auto& m : two_voices()) link.send(std::move(m));
    link = SpeakerLink{};  // the stream ends
    labels.join();

    EXPECT_TRUE(active->load());
    EXPECT_EQ(applied->calls, (std::vector<std::pair<std::string, std::string>>{{"x", "v1"}, {"y", "v2"}}));
    EXPECT_TRUE(logs.contains(log::Level::info, "qx_engine::speakers", "speaker labels on"));
    const auto stopped = logs.find("speaker labels stopped");
    ASSERT_EQ(stopped.size(), 1U);
    EXPECT_EQ(*stopped[0].field("speakers"), "2");
}

// The session's end closes the queue with messages still in it: the labeller handles
// every one of them before it ends.
TEST_F(ThreadFixture, MessagesQueuedBeforeTheEndAreAllHandled) {
    qx::testing::LogCapture logs;
    auto [link, queue] = speaker_channel();
    auto budget = queue.budget;
    for (auto& m : two_voices()) link.send(std::move(m));
    link = SpeakerLink{};
    run_speaker_labels(config_for(std::move(queue), model, applied, std::make_shared<std::atomic<bool>>(false)));

    EXPECT_EQ(applied->calls, (std::vector<std::pair<std::string, std::string>>{{"x", "v1"}, {"y", "v2"}}));
    EXPECT_EQ(budget->queued(), 0U);
    const auto stopped = logs.find("speaker labels stopped");
    ASSERT_EQ(stopped.size(), 1U);
    EXPECT_EQ(*stopped[0].field("speakers"), "2");
}

TEST(SpeakerKey, IsVAndTheIdPlusOne) {
    EXPECT_EQ(speaker_key(0), "v1");
    EXPECT_EQ(speaker_key(41), "v42");
    EXPECT_EQ(speaker_key(UINT32_MAX), "v4294967296");
}

}  // namespace
}  // namespace qx::speaker
