/*
 * Checks how audio deltas from an OpenAI session become provider events: the declared format is
 * compared with pcm16 at 24000 Hz mono, the payload goes through strict base64 decoding, and
 * apply_output_audio_rules combines the two. That function changes the caller's warned flag, so a
 * test with several calls hands the same flag on to carry the state between them. With speech
 * output on, a delta can give a format warning followed by audio or by a decode warning; with it
 * off, the format check is what remains.
 */
#include "qx/providers/openai/output_audio.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qx::providers::openai;
using qx::providers::ProviderEvent;
using Delta = ServerEvent::OutputAudioDelta;

// Arguments left out stay std::nullopt, which stands for a key absent from the message, not for
// zero or an empty text.
Delta delta(std::string base64, std::optional<std::uint32_t> rate = std::nullopt,
            std::optional<std::uint32_t> channels = std::nullopt, std::optional<std::string> format = std::nullopt) {
    return Delta{std::move(base64), rate, channels, std::move(format), std::nullopt};
}

TEST(OutputAudioFormatTest, AbsentValuesMatchAndPresentOnesMustBeExact) {
    struct Case {
        Delta d;
        bool matches;
    };
    // A present zero is not the same as an absent value: 0 channels fails just as 2 does. The
    // format name is compared with its case, so PCM16 fails too.
    const std::vector<Case> cases = {
        {delta(""), true},
        {delta("", 24000u, 1u, "pcm16"), true},
        {delta("", 16000u), false},
        {delta("", std::nullopt, 2u), false},
        {delta("", std::nullopt, 0u), false},
        {delta("", std::nullopt, std::nullopt, "PCM16"), false},
        {delta("", std::nullopt, std::nullopt, "g711_ulaw"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(output_audio_format_matches(c.d), c.matches) << output_audio_format_warning(c.d);
}

TEST(OutputAudioFormatTest, WarningShowsTheOptionalValues) {
    EXPECT_EQ(output_audio_format_warning(delta("", 16000u, 2u, "pcm16")),
              "openai audio format Some(\"pcm16\") Some(16000) Hz xSome(2), expected pcm16 24000 Hz mono");
    EXPECT_EQ(output_audio_format_warning(delta("", std::nullopt, std::nullopt, "PCM16")),
              "openai audio format Some(\"PCM16\") None Hz xNone, expected pcm16 24000 Hz mono");
}

TEST(OutputAudioDecodeTest, AcceptsOnlyCanonicalStandardBase64) {
    EXPECT_EQ(decode_output_audio("AAEC/w==").value(), (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0xFF}));
    EXPECT_EQ(decode_output_audio("+/8=").value(), (std::vector<std::uint8_t>{0xFB, 0xFF}));
    EXPECT_TRUE(decode_output_audio("").value().empty());

    struct Bad {
        std::string text;
        std::string why;
    };
    // AB== carries 12 bits, 000000 000001, for one byte of data. The four spare bits are 0001 and
    // not zero, so B is refused; in AAB= the spare bits are the last two of 18. Offsets count from
    // zero.
    const std::vector<Bad> bad = {
        {"AAA", "invalid length 3"},                          // padding missing
        {"AAEC/w", "invalid length 6"},
        {"AA==AA==", "invalid padding at offset 2"},         // padding inside
        {"A===", "invalid padding at offset 1"},             // superfluous padding
        {"AAEC-w==", "invalid byte 0x2d at offset 4"},       // URL-safe alphabet
        {"AA E", "invalid byte 0x20 at offset 2"},          // white space
        {"AA\nA", "invalid byte 0x0a at offset 2"},
        {"AB==", "invalid last symbol 'B' at offset 1"},     // bits beyond the data
        {"AAB=", "invalid last symbol 'B' at offset 2"},
    };
    for (const auto& b : bad) {
        const auto r = decode_output_audio(b.text);
        ASSERT_FALSE(r.has_value()) << b.text;
        EXPECT_EQ(r.error(), b.why) << b.text;
    }
}

TEST(OutputAudioRulesTest, WarnsOnceAboutTheFormatAndStillDecodes) {
    bool warned = false;
    // Rate and channels match here, so the capitals in PCM16 alone cause the warning. AAE= decodes
    // to 00 01, and the warning must come ahead of the audio.
    const auto first = apply_output_audio_rules(delta("AAE=", 24000u, 1u, "PCM16"), warned, true, "p-1");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], ProviderEvent(ProviderEvent::Warning{
                            "openai audio format Some(\"PCM16\") Some(24000) Hz xSome(1), expected pcm16 24000 Hz mono"}));
    EXPECT_EQ(first[1], ProviderEvent(ProviderEvent::Audio{"p-1", {0x00, 0x01}}));
    EXPECT_TRUE(warned);

    // A later mismatch of another kind gives no second warning.
    const auto second = apply_output_audio_rules(delta("AAE=", 16000u, 2u, "pcm16"), warned, true, std::nullopt);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], ProviderEvent(ProviderEvent::Audio{std::nullopt, {0x00, 0x01}}));
}

TEST(OutputAudioRulesTest, InvalidOrEmptyDeltas) {
    bool warned = false;
    const auto invalid = apply_output_audio_rules(delta("AAA", 24000u, 1u, "pcm16"), warned, true, "p-0");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0], ProviderEvent(ProviderEvent::Warning{"openai audio delta is not valid base64: invalid length 3"}));

    EXPECT_TRUE(apply_output_audio_rules(delta(""), warned, true, "p-0").empty());
    // Neither a decode failure nor an empty delta uses up the one format warning.
    EXPECT_FALSE(warned);
}

TEST(OutputAudioRulesTest, SpeechOutputOffDecodesNothingButStillChecksTheFormat) {
    bool warned = false;
    // The payload !!!! is not base64, yet the one event expected is tied to the 48000 Hz mismatch
    // that sets the flag; a decoding attempt would add a second warning.
    const auto events = apply_output_audio_rules(delta("!!!!", 48000u), warned, false, "p-0");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].is<ProviderEvent::Warning>());
    EXPECT_TRUE(warned);
    EXPECT_TRUE(apply_output_audio_rules(delta("AAE=", 24000u), warned, false, "p-0").empty());
}

}  // namespace
