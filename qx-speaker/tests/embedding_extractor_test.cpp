/*
 * Checks how embeddings are scaled to unit length and what the labeller does when that fails. One
 * test calls the scaling directly; the other drives a labeller with an extractor that fails on
 * each segment, then looks at the changes, the cluster history and the log.
 */
#include "qx/speaker/embedding_extractor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "qx/speaker/speaker_labeler.hpp"
#include "qx/testing/log_capture.hpp"
#include "speaker_test_support.hpp"

namespace qx::speaker {
namespace {

TEST(UnitEmbedding, ScalesToLengthOneOrSaysItIsEmpty) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> raw;
        std::vector<float> unit;  // empty: "empty embedding"
    };
    // 3 and 4 have length 5, which gives 0.6 and 0.8. A NaN or infinite value makes the length
    // unusable, so it is refused like a zero vector.
    const std::vector<Case> cases = {
        {{3.0F, 4.0F}, {0.6F, 0.8F}},
        {{0.0F, 0.0F, 0.0F}, {}},
        {{}, {}},
        {{1e-8F, 0.0F}, {}},  // length under the float epsilon
        {{nan, 1.0F}, {}},
        {{inf, 1.0F}, {}},
    };
    for (const Case& c : cases) {
        const auto got = unit_embedding(c.raw);
        if (c.unit.empty()) {
            ASSERT_FALSE(got) << ::testing::PrintToString(c.raw);
            EXPECT_EQ(got.error(), "empty embedding");
        } else {
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), c.unit.size());
            for (std::size_t i = 0; i < c.unit.size(); ++i) EXPECT_FLOAT_EQ((*got)[i], c.unit[i]);
        }
    }
}

// An extractor whose every embedding comes out empty.
class ZeroExtractor : public EmbeddingExtractor {
public:
    [[nodiscard]] std::int32_t dimension() const override { return 4; }
    [[nodiscard]] std::expected<std::vector<float>, std::string> embed(std::span<const float>) override {
        return unit_embedding(std::vector<float>(4, 0.0F));
    }
};

TEST(UnitEmbedding, SkippedSegmentsAreLoggedAndTakeNoPartInLabelling) {
    qx::testing::LogCapture logs;
    SpeakerLabeler l(std::make_unique<ZeroExtractor>(), std::move(*audio::Resampler::create(48000, 16000)));
    // The piece is known before its audio arrives, so the lack of changes comes from the failed
    // embedding and not from a missing piece.
    l.handle(SpeakerInput::Boundary{.end_ms = 1000, .item_id = "a", .start_ms = 0});
    auto audio = test::tone(1.0, 0.3, 48000);
    // The gate closes a segment after enough unvoiced audio, so the trailing silence is what gets
    // the tone to the extractor.
    test::append(audio, test::silence(0.5, 48000));
    std::vector<SpeakerChange> changes;
    // Each step copies a full 4800 samples, so the audio length must be a multiple of 4800 or the
    // last copy would run past the end.
    for (std::size_t at = 0; at < audio.size(); at += 4800) {
        auto more = l.handle(SpeakerInput::Samples{std::vector<float>(audio.begin() + at, audio.begin() + at + 4800)});
        changes.insert(changes.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(l.clusterer().history().empty());
    const auto skipped = logs.find("skipping piece");
    // The whole tone must come out as one segment, hence a single log entry.
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(skipped[0].level, log::Level::debug);
    EXPECT_EQ(skipped[0].target, "qx_speaker::labelling");
    EXPECT_EQ(*skipped[0].field("error"), "empty embedding");
}

}  // namespace
}  // namespace qx::speaker
