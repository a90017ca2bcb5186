/*
 * Checks two small conversions against worked values: the RMS level of a block in dBFS, held
 * between -100 and 0, and little-endian 16-bit PCM bytes to floats appended to a vector.
 */
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "qx/audio/levels.hpp"
#include "qx/audio/pcm.hpp"

namespace {

using qx::audio::pcm16_to_f32;
using qx::audio::rms_dbfs;

TEST(LevelsTest, RmsInDbfs) {
    std::vector<float> sine(48000);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        // 1000 Hz at 48000 samples per second fits exactly 1000 cycles, so the RMS is 1/sqrt(2),
        // or -3.01 dB.
        sine[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
    }
    std::vector<float> square(480);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 == 0 ? 1.0F : -1.0F;
    struct Case {
        std::vector<float> samples;
        float db;
        float tolerance;
    };
    // The expected level is 20 * log10(RMS): 0.00002 gives -93.98, whereas 0.000001 would give
    // -120 and is raised to the floor of -100.
    const Case cases[] = {
        {std::vector<float>(480, 0.0F), -100.0F, 0.0F},
        {std::vector<float>(480, 0.00001F), -100.0F, 0.001F},  // RMS of 0.00001
        {std::vector<float>(480, 0.00002F), -93.98F, 0.01F},
        {std::vector<float>(480, 0.000001F), -100.0F, 0.0F},
        {square, 0.0F, 0.0F},
        {std::vector<float>(480, 4.0F), 0.0F, 0.0F},  // louder than full scale is lowered to 0
        {sine, -3.01F, 0.01F},
        {std::vector<float>(480, 0.1F), -20.0F, 0.001F},
        {{}, -100.0F, 0.0F},  // no samples: silence, not a NaN
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(rms_dbfs(c.samples), c.db, c.tolerance) << c.samples.size();
    }
}

TEST(PcmTest, LittleEndianSigned16BitToFloat) {
    // The low byte comes first: 00 80 is 0x8000, or -32768, and FF 7F is 32767. The lone 01 yields
    // no sample.
    const std::vector<std::uint8_t> bytes{0x00, 0x80, 0xFF, 0x7F, 0x01};  // odd final byte
    std::vector<float> out{5.0F};
    pcm16_to_f32(bytes, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 5.0F);  // appended after what was there
    EXPECT_EQ(out[1], -1.0F);
    EXPECT_EQ(out[2], 32767.0F / 32768.0F);

    const std::vector<std::uint8_t> more{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x40};
    std::vector<float> next;
    pcm16_to_f32(more, next);
    // FF FF is -1 and 00 40 is 16384, half of 32768.
    EXPECT_EQ(next, (std::vector<float>{0.0F, -1.0F / 32768.0F, 0.5F}));
}

}  // namespace
