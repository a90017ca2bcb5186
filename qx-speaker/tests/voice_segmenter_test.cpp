#include "qx/speaker/voice_segmenter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "speaker_test_support.hpp"

namespace qx::speaker {
namespace {

using test::append;
using test::silence;
using test::tone;

struct Span {
    std::uint64_t start;
    std::uint64_t end;
    friend bool operator==(const Span&, const Span&) = default;
};

// Feeds the audio in blocks that do not line up with the 20 ms frames.
std::vector<VoicedSegment> segment(const std::vector<float>& audio, std::size_t block = 1000) {
    VoiceSegmenter gate;
    std::vector<VoicedSegment> out;
    for (std::size_t at = 0; at < audio.size(); at += block) {
        const std::size_t n = std::min(block, audio.size() - at);
        for (auto& seg : gate.push(std::span<const float>(audio).subspan(at, n))) out.push_back(std::move(seg));
    }
    return out;
}

TEST(VoiceSegmenter, CutsVoicedSpans) {
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<float> audio;
        std::vector<Span> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"silence never opens a segment", silence(3.0), {}});
    {
        auto a = silence(0.5);
        append(a, tone(0.02, 0.3));  // exactly one voiced frame: 320 samples, under 200 ms
        append(a, silence(1.0));
        cases.push_back({"one voiced frame is too short", a, {}});
    }
    {
        auto a = silence(0.5);
        append(a, tone(1.0, 0.3));
        append(a, silence(1.0));
        cases.push_back({"speech then silence ends at the last voiced frame", a, {{8000, 24000}}});
    }
    {
        auto a = tone(15.0, 0.3);
        append(a, silence(1.0));
        cases.push_back({"a long tone is cut at 10 s and goes on in a new segment", a, {{0, 160000}, {160000, 240000}}});
    }
    {
        auto a = std::vector<float>(16000, nan);
        a[100] = std::numeric_limits<float>::infinity();
        append(a, tone(1.0, 0.3));
        append(a, silence(1.0));
        cases.push_back({"samples that are not numbers count as silence", a, {{16000, 32000}}});
    }
    // A frame far out of range (its squares overflow, or a level of 100) is read as
    // full scale: the gate hears the speech that follows it.
    for (const auto& [loud, what] : {std::pair{1e30F, "whose squares overflow"}, std::pair{141.0F, "at level 100"}}) {
        auto a = tone(0.02, loud);
        append(a, silence(1.0));
        append(a, tone(1.0, 0.3));
        append(a, silence(1.0));
        cases.push_back({std::string("one frame ") + what + " does not deafen the gate", a,
                         {{16320, 32320}}});
    }
    {
        auto a = tone(1.0, 0.3);
        append(a, silence(0.1));  // shorter than the hangover: one segment
        append(a, tone(1.0, 0.3));
        append(a, silence(1.0));
        cases.push_back({"a short pause does not split", a, {{0, 33600}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto segments = segment(c.audio);
        std::vector<Span> got;
        for (const auto& s : segments) {
            got.push_back({s.start, s.end});
            EXPECT_EQ(s.samples.size(), s.end - s.start);
            // The samples are the audio at those positions.
            EXPECT_EQ(s.samples.back(), c.audio[s.end - 1]);
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(VoiceSegmenter, ClosesSegmentHangoverAfterTheLastVoicedFrame) {
    VoiceSegmenter gate;
    EXPECT_TRUE(gate.push(tone(1.0, 0.3)).empty());
    // Eight quiet frames (160 ms) keep it open; the ninth (180 ms) closes it.
    EXPECT_TRUE(gate.push(silence(0.16)).empty());
    const auto closed = gate.push(silence(0.02));
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(closed[0].end, 16000U);
}

TEST(VoiceSegmenter, SkippedAudioClosesTheOpenSegmentAndMovesThePosition) {
    VoiceSegmenter gate;
    EXPECT_TRUE(gate.push(tone(1.0, 0.3)).empty());
    EXPECT_TRUE(gate.push(silence(0.005)).empty());  // 80 samples of an incomplete frame
    const auto closed = gate.skip(48000);
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(closed[0].start, 0U);
    EXPECT_EQ(closed[0].end, 16000U);
    EXPECT_EQ(gate.position(), 16080U + 48000U);
    // Frames after the gap sit on the advanced clock.
    auto after = tone(0.5, 0.3);
    append(after, silence(1.0));
    const auto next = gate.push(after);
    ASSERT_EQ(next.size(), 1U);
    EXPECT_EQ(next[0].start, 64080U);
    EXPECT_EQ(next[0].end, 64080U + 8000U);
}

}  // namespace
}  // namespace qx::speaker
