#include "qx/speaker/speaker_clusterer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace qx::speaker {
namespace {

constexpr std::uint64_t kSecond = 16000;

// A unit vector in the plane at `degrees`; two of them have similarity cos(difference).
std::vector<float> at(double degrees) {
    const double r = degrees * std::numbers::pi / 180.0;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

// Adds segments back to back, each `secs` long; answers the speakers given at once.
struct Feed {
    SpeakerClusterer c;
    std::uint64_t clock = 0;
    std::uint32_t add(std::vector<float> e, double secs) {
        const auto len = static_cast<std::uint64_t>(secs * kSecond);
        const std::uint32_t who = c.add(std::move(e), clock, clock + len);
        clock += len;
        return who;
    }
    std::vector<std::uint32_t> speakers() const {
        std::vector<std::uint32_t> out;
        for (const auto& r : c.history()) out.push_back(r.speaker);
        return out;
    }
};

TEST(CosineSimilarity, IsMinusOneForAZeroVector) {
    EXPECT_FLOAT_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{0, 0}), -1.0F);
    EXPECT_FLOAT_EQ(cosine_similarity(std::vector<float>{3, 4}, std::vector<float>{6, 8}), 1.0F);
}

TEST(SpeakerClusterer, FirstSegmentHoweverShortIsSpeakerZero) {
    Feed f;
    EXPECT_EQ(f.add(at(0), 0.3), 0U);
    ASSERT_EQ(f.c.history().size(), 1U);
    EXPECT_FLOAT_EQ(f.c.history()[0].weight, 0.3F);
    EXPECT_FALSE(f.c.history()[0].long_segment);
}

TEST(SpeakerClusterer, LongSegmentsShareASpeakerAboveTheThreshold) {
    struct Case {
        double similarity;
        std::vector<std::uint32_t> speakers;
    };
    for (const Case& c : {Case{0.5, {0, 0}}, Case{0.4, {0, 1}}, Case{0.46, {0, 0}}}) {
        SCOPED_TRACE(c.similarity);
        Feed f;
        f.add(at(0), 2.0);
        f.add(at(std::acos(c.similarity) * 180.0 / std::numbers::pi), 2.0);
        EXPECT_EQ(f.speakers(), c.speakers);
        EXPECT_EQ(f.c.clusters().size(), c.speakers.back() + 1U);
    }
}

TEST(SpeakerClusterer, WeightIsTheDurationUpToFourSeconds) {
    Feed f;
    f.add(at(0), 6.0);
    f.add(at(0), 0.5);
    EXPECT_FLOAT_EQ(f.c.history()[0].weight, 4.0F);
    EXPECT_FLOAT_EQ(f.c.history()[1].weight, 0.5F);
    // The centroid is the weighted sum, not the mean.
    EXPECT_NEAR(f.c.clusters().at(0)[0], 4.5F, 1e-5);
}

TEST(SpeakerClusterer, ShortUnmatchedSegmentsGoToTheBestClusterUntilTheyAddUpToASpeaker) {
    // Two speakers at 0 and 90 degrees, then short segments at 180 degrees: similar to
    // nobody (best 0), so each goes to speaker 1 at once. Short ones that add up to 1.6 s
    // form a speaker of their own when re-clustered; fewer stay with the closest group.
    struct Case {
        int shorts;
        double secs;
        std::vector<std::uint32_t> speakers;
    };
    const std::vector<Case> cases = {
        {2, 0.9, {0, 1, 2, 2}},           // 1.8 s: the second one's re-clustering makes speaker 2
        {2, 0.5, {0, 1, 1, 1}},           // 1.0 s: dropped, joins the most similar group
        {3, 0.5, {0, 1, 1, 1, 1, 0}},     // 1.5 s: still dropped at the next long segment
        {4, 0.5, {0, 1, 2, 2, 2, 2, 0}},  // 2.0 s: a speaker
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shorts << " x " << c.secs);
        Feed f;
        f.add(at(0), 2.0);
        f.add(at(90), 2.0);
        EXPECT_EQ(f.add(at(180), c.secs), 1U);
        for (int i = 1; i < c.shorts; ++i) f.add(at(180), c.secs);
        if (c.shorts > 2) f.add(at(0), 2.0);
        EXPECT_EQ(f.speakers(), c.speakers);
    }
}

TEST(SpeakerClusterer, EqualSimilarityGoesToTheLowestSpeaker) {
    Feed f;
    f.add({1.0F, 0.0F}, 0.5);
    f.add({0.0F, 1.0F}, 1.0);  // long and unlike speaker 0: speaker 1
    const float d = std::sqrt(0.5F);
    EXPECT_EQ(f.add({d, d}, 0.5), 0U);  // exactly as close to both
}

TEST(SpeakerClusterer, MergedSpeakersKeepTheNumberWithMoreWeight) {
    // Two speakers 70 degrees apart; a segment halfway between joins them into one group,
    // which keeps the old speaker that carries more weight; the other disappears.
    struct Case {
        double first_secs;
        double second_secs;
        std::uint32_t kept;
    };
    for (const Case& c : {Case{3.0, 1.5, 0}, Case{1.2, 3.0, 1}}) {
        SCOPED_TRACE(c.kept);
        Feed f;
        f.add(at(0), c.first_secs);
        EXPECT_EQ(f.add(at(70), c.second_secs), 1U);
        f.add(at(35), 1.0);
        EXPECT_EQ(f.speakers(), std::vector<std::uint32_t>(3, c.kept));
        ASSERT_EQ(f.c.clusters().size(), 1U);
        EXPECT_TRUE(f.c.clusters().contains(c.kept));
    }
}

TEST(SpeakerClusterer, ReclusteringTheSameGroupsKeepsNumbersAndCentroids) {
    Feed f;
    f.add(at(90), 2.0);
    f.add(at(0), 2.0);
    f.add(at(90), 2.0);
    f.add(at(5), 2.0);
    const auto before = f.c.clusters();
    f.add(at(0), 2.0);  // the same two groups again
    EXPECT_EQ(f.speakers(), (std::vector<std::uint32_t>{0, 1, 0, 1, 1}));
    EXPECT_EQ(f.c.clusters().size(), 2U);
    EXPECT_EQ(f.c.clusters().at(0), before.at(0));
}

TEST(SpeakerClusterer, FreshIdsAreNeverReused) {
    // Speaker 1 is absorbed by speaker 0; the next new voice is speaker 2, not 1.
    Feed f;
    f.add(at(0), 3.0);
    f.add(at(70), 1.5);
    f.add(at(35), 1.0);
    ASSERT_EQ(f.c.clusters().size(), 1U);
    EXPECT_EQ(f.add(at(180), 2.0), 2U);
    EXPECT_EQ(f.speakers().back(), 2U);
}

TEST(SpeakerClusterer, ReclusteringLooksAtTheLast300Segments) {
    // 300 segments of one voice after an early other voice: the early one leaves the
    // window and keeps its number; the recent ones keep theirs.
    Feed f;
    f.add(at(90), 2.0);
    for (int i = 0; i < 301; ++i) f.add(at(0), 1.0);
    const auto s = f.speakers();
    EXPECT_EQ(s.front(), 0U);
    for (std::size_t i = 1; i < s.size(); ++i) ASSERT_EQ(s[i], 1U) << i;
    EXPECT_EQ(f.c.clusters().size(), 2U);
}

}  // namespace
}  // namespace qx::speaker
