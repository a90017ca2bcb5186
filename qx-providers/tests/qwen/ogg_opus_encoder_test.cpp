/*
 * Checks an encoder that turns 16 kHz mono 16-bit PCM bytes into Ogg pages of Opus packets. The
 * tests read the pages back with a small parser and a checksum of their own, so a framing mistake
 * in the encoder is not repeated by the check. Encoder state runs on from call to call: the first
 * encode() leads with two header pages, and later calls continue the page sequence, the granule
 * position and any bytes left over. The last tests cover the free functions that word codec errors
 * and turn a look-ahead into the pre-skip.
 */
#include "qx/providers/qwen/ogg_opus_encoder.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>
#include <opus/opus.h>

namespace {

using qx::providers::qwen::OggOpusEncoder;
using Page = OggOpusEncoder::Page;

// One parsed Ogg page (RFC 3533).
struct ParsedPage {
    std::uint8_t flags = 0;
    // Counts at 48 kHz whatever the input rate, so a 20 ms frame of 320 input samples adds 960.
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::vector<std::vector<std::uint8_t>> packets;  // packets completed on this page
};

// Starts at the highest byte, so each shift makes room for the next lower one: the bytes 80 3e
// give 0x3e, then 0x3e80 = 16000. With n up to 8 nothing is shifted out.
std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// An independent bitwise CRC to check the encoder's table-driven one.
std::uint32_t reference_crc(std::vector<std::uint8_t> page) {
    // The checksum is defined with its own four bytes taken as zero. The page came by value, so
    // the caller still has the stored checksum to compare with.
    std::memset(page.data() + 22, 0, 4);
    std::uint32_t crc = 0;
    for (std::uint8_t b : page) {
        crc ^= static_cast<std::uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i) {
            // Highest bit first, starting from zero and with no final inversion, as Ogg defines
            // it. The common zlib CRC-32 uses the same polynomial bit-reversed and would give
            // other values.
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
        }
    }
    return crc;
}

ParsedPage parse(const Page& page) {
    ParsedPage out;
    EXPECT_GE(page.size(), 27u);
    EXPECT_EQ(std::string(page.begin(), page.begin() + 4), "OggS");
    EXPECT_EQ(page[4], 0);  // stream structure version
    out.flags = page[5];
    out.granule = le(&page[6], 8);
    out.serial = static_cast<std::uint32_t>(le(&page[14], 4));
    out.sequence = static_cast<std::uint32_t>(le(&page[18], 4));
    EXPECT_EQ(static_cast<std::uint32_t>(le(&page[22], 4)), reference_crc(page));
    const std::size_t segments = page[26];
    // One lacing byte per segment follows the 27 fixed bytes, so with 3 segments the payload
    // starts at byte 30.
    std::size_t body = 27 + segments;
    std::vector<std::uint8_t> packet;
    for (std::size_t i = 0; i < segments; ++i) {
        const std::size_t len = page[27 + i];
        packet.insert(packet.end(), page.begin() + static_cast<std::ptrdiff_t>(body),
                      page.begin() + static_cast<std::ptrdiff_t>(body + len));
        body += len;
        // A packet ends at the first lacing value below 255: 300 bytes are laced as 255, 45, and
        // exactly 255 bytes as 255, 0. A packet still open when the table ends is not added, so
        // the count holds completed packets only.
        if (len < 255) {
            out.packets.push_back(std::move(packet));
            // A moved-from vector has no guaranteed content, so it is emptied before the next
            // packet is collected.
            packet.clear();
        }
    }
    // The lacing values must account for the payload to the last byte, with nothing behind it.
    EXPECT_EQ(body, page.size());
    return out;
}

// Low byte first, the order in which the encoder takes its input: -2 becomes fe ff.
std::vector<std::uint8_t> pcm_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    for (std::int16_t s : samples) {
        bytes.push_back(static_cast<std::uint8_t>(s & 0xff));
        bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
    }
    return bytes;
}

// The amplitude must stay within the 16-bit range, or the cast has no defined result.
std::vector<std::int16_t> sine(std::size_t n, double hz, double amplitude) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 16000.0));
    }
    return out;
}

TEST(OggOpusEncoderTest, FirstCallLeadsWithHeaderPages) {
    struct Case {
        std::size_t bytes;
        std::size_t pages;
    };
    // 640 bytes are 320 samples, exactly one 20 ms frame. One byte less completes no frame, and no
    // input at all still brings out both header pages.
    for (const Case c : {Case{640, 3}, Case{639, 2}, Case{0, 2}}) {
        auto enc = OggOpusEncoder::create(0x01020304);
        ASSERT_TRUE(enc);
        auto pages = enc->encode(std::vector<std::uint8_t>(c.bytes, 0));
        ASSERT_TRUE(pages);
        ASSERT_EQ(pages->size(), c.pages) << c.bytes;

        const ParsedPage head = parse((*pages)[0]);
        EXPECT_EQ(head.flags, 0x02);  // beginning of stream
        EXPECT_EQ(head.sequence, 0u);
        EXPECT_EQ(head.granule, 0u);
        EXPECT_EQ(head.serial, 0x01020304u);
        ASSERT_EQ(head.packets.size(), 1u);
        const auto& h = head.packets[0];
        ASSERT_EQ(h.size(), 19u);
        EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "OpusHead");
        EXPECT_EQ(h[8], 1);
        EXPECT_EQ(h[9], 1);
        // Compared with the encoder's own value, because the pre-skip follows from the codec's
        // look-ahead and is not a fixed number.
        EXPECT_EQ(le(&h[10], 2), enc->pre_skip());
        EXPECT_EQ(le(&h[12], 4), 16000u);
        EXPECT_EQ(le(&h[16], 2), 0u);
        EXPECT_EQ(h[18], 0);

        const ParsedPage tags = parse((*pages)[1]);
        EXPECT_EQ(tags.flags, 0x00);
        EXPECT_EQ(tags.sequence, 1u);
        EXPECT_EQ(tags.granule, 0u);
        ASSERT_EQ(tags.packets.size(), 1u);
        // The 10 in four little-endian bytes is the length of the text after it, and the closing
        // four zeros say that no comments follow.
        const std::vector<std::uint8_t> expected_tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 10, 0, 0, 0,
                                                      'o', 'r', 'v', 'a', 'n', 'd', 'e', 'l', 'l', 'e',
                                                      0, 0, 0, 0};
        EXPECT_EQ(tags.packets[0], expected_tags);

        if (c.pages == 3) {
            const ParsedPage audio = parse((*pages)[2]);
            // 320 samples at 16 kHz last as long as 960 at 48 kHz. The pre-skip is not subtracted
            // here.
            EXPECT_EQ(audio.granule, 960u);
            EXPECT_EQ(audio.sequence, 2u);
            EXPECT_EQ(audio.packets.size(), 1u);
        }
    }
}

TEST(OggOpusEncoderTest, OddByteJoinsTheNextChunk) {
    auto enc = OggOpusEncoder::create(7);
    ASSERT_TRUE(enc);
    // 641 + 639 bytes = 640 samples = two frames; the first call encodes one.
    auto first = enc->encode(std::vector<std::uint8_t>(641, 0x11));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 3u);
    EXPECT_EQ(enc->granule_position(), 960u);
    // The byte kept from the first call is the low half of a sample whose high half arrives now.
    // Were it lost, only 639 bytes would be there and no frame would come out.
    auto second = enc->encode(std::vector<std::uint8_t>(639, 0x11));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(parse((*second)[0]).granule, 1920u);
    // Nothing is left over: another 640 bytes give exactly one more frame.
    auto third = enc->encode(std::vector<std::uint8_t>(640, 0));
    ASSERT_TRUE(third);
    EXPECT_EQ(parse(third->at(0)).granule, 2880u);
}

TEST(OggOpusEncoderTest, CommitSilenceIsOnePageOfSixtyPackets) {
    auto enc = OggOpusEncoder::create(9);
    ASSERT_TRUE(enc);
    // Takes the header pages off first, so that the next call returns audio pages only.
    ASSERT_TRUE(enc->encode({}));
    // 38400 bytes are 19200 samples, or 1.2 s: 60 frames, and 60 * 960 = 57600 for the granule.
    auto pages = enc->encode(std::vector<std::uint8_t>(38400, 0));
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->size(), 1u);
    const ParsedPage page = parse((*pages)[0]);
    EXPECT_EQ(page.packets.size(), 60u);
    EXPECT_EQ(page.granule, 57600u);
    EXPECT_EQ(page.flags & 0x04, 0);  // never end of stream
}

TEST(OggOpusEncoderTest, FullLacingTableClosesThePageBetweenPackets) {
    // 300 frames in one call: small packets take one lacing value each, so the page
    // closes by itself after 255 packets and the rest starts a new, not continued, page.
    auto enc = OggOpusEncoder::create(5);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->encode({}));
    auto pages = enc->encode(std::vector<std::uint8_t>(300 * 640, 0));
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->size(), 2u);
    const ParsedPage first = parse((*pages)[0]);
    const ParsedPage second = parse((*pages)[1]);
    EXPECT_EQ(first.packets.size(), 255u);
    // A page carries the position at the end of the last packet completed on it, here 255 * 960 =
    // 244800.
    EXPECT_EQ(first.granule, 255u * 960u);
    EXPECT_EQ(first.sequence, 2u);
    EXPECT_EQ(second.packets.size(), 45u);
    EXPECT_EQ(second.granule, 300u * 960u);
    EXPECT_EQ(second.sequence, 3u);
    EXPECT_EQ(first.flags, 0);
    EXPECT_EQ(second.flags, 0);  // no packet continues across the page boundary
}

TEST(OggOpusEncoderTest, PagesDecodeBackToTheInput) {
    auto enc = OggOpusEncoder::create(42);
    ASSERT_TRUE(enc);
    // 16000 samples are exactly 50 frames. A length that is no multiple of 320 would leave a tail
    // unencoded, and the size comparison below would fail.
    const auto input = sine(16000, 440.0, 8000.0);  // one second
    const auto bytes = pcm_bytes(input);

    std::vector<ParsedPage> parsed;
    // Feed in uneven chunks, as capture delivers them.
    for (std::size_t off = 0; off < bytes.size();) {
        // 777 is odd and no multiple of 640, so the cuts fall inside samples as well as inside
        // frames.
        const std::size_t n = std::min<std::size_t>(bytes.size() - off, 777);
        auto pages = enc->encode(std::span(bytes).subspan(off, n));
        ASSERT_TRUE(pages);
        for (const Page& p : *pages) {
            parsed.push_back(parse(p));
        }
        off += n;
    }
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].sequence, i);
        EXPECT_EQ(parsed[i].serial, 42u);
        EXPECT_EQ(parsed[i].flags & 0x04, 0);
    }

    int err = 0;
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<std::int16_t> decoded;
    std::uint64_t last_granule = 0;
    // Pages 0 and 1 are the headers and hold no audio.
    for (std::size_t i = 2; i < parsed.size(); ++i) {
        EXPECT_GT(parsed[i].granule, last_granule);
        last_granule = parsed[i].granule;
        for (const auto& packet : parsed[i].packets) {
            // Room for 60 ms at 16 kHz, although each packet must decode to 20 ms, which is 320
            // samples.
            std::int16_t frame[960];
            const int n = opus_decode(dec, packet.data(), static_cast<opus_int32>(packet.size()), frame, 960, 0);
            ASSERT_EQ(n, 320);
            decoded.insert(decoded.end(), frame, frame + n);
        }
    }
    opus_decoder_destroy(dec);
    EXPECT_EQ(last_granule, 50u * 960u);
    ASSERT_EQ(decoded.size(), input.size());

    // Compare after the codec's delay (pre-skip is in 48 kHz samples).
    const std::size_t delay = enc->pre_skip() / 3;
    double signal = 0, noise = 0;
    // Leaves out the first 125 ms, where the codec is still settling, and stops early enough for
    // the delayed index to stay inside the decoded samples.
    for (std::size_t i = 2000; i + delay < input.size(); ++i) {
        const double d = decoded[i + delay] - input[i];
        signal += static_cast<double>(input[i]) * input[i];
        noise += d * d;
    }
    // The noise must hold less than a tenth of the signal's energy. This checks the delay too: a
    // 440 Hz period is about 36 samples, so an error of 18 would turn the wave upside down.
    EXPECT_GT(10 * std::log10(signal / noise), 10.0);  // speech codec at 24 kbit/s
}

TEST(OggOpusEncoderTest, ErrorTextsNameTheCode) {
    using qx::providers::qwen::opus_error;
    EXPECT_EQ(opus_error("encode", OPUS_BAD_ARG).message, "opus encode: invalid argument");
    EXPECT_EQ(opus_error("encode", OPUS_ALLOC_FAIL).message, "opus encode: memory allocation failed");
    // -42 is no code of the codec, so this text is the fallback.
    EXPECT_EQ(opus_error("encode", -42).message, "opus encode: unknown error");
}

TEST(OggOpusEncoderTest, SetUpErrorsNameTheStepTheCallAndTheCodecsText) {
    using qx::providers::qwen::opus_setup_error;
    struct Case {
        const char* stage;
        const char* call;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"encoder", "opus_encoder_create", OPUS_ALLOC_FAIL, "opus encoder: opus_encoder_create: memory allocation failed"},
        {"bitrate", "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", OPUS_BAD_ARG,
         "opus bitrate: opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST): invalid argument"},
        {"lookahead", "opus_encoder_ctl(OPUS_GET_LOOKAHEAD_REQUEST)", OPUS_UNIMPLEMENTED,
         "opus lookahead: opus_encoder_ctl(OPUS_GET_LOOKAHEAD_REQUEST): request not implemented"},
        // A code outside the codec's range, and a missing encoder that came with no code,
        // read as the codec's own "unknown" code.
        {"encoder", "opus_encoder_create", -99, "opus encoder: opus_encoder_create: unknown error"},
        {"encoder", "opus_encoder_create", OPUS_OK, "opus encoder: opus_encoder_create: unknown error"},
        {"encoder", "opus_encoder_create", 3, "opus encoder: opus_encoder_create: unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(opus_setup_error(c.stage, c.call, c.code).message, c.text) << c.code;
}

TEST(OggOpusEncoderTest, APreSkipBeyondSixteenBitsIsALookaheadOutOfRange) {
    using qx::providers::qwen::pre_skip_for_lookahead;
    EXPECT_EQ(pre_skip_for_lookahead(104).value(), 312);
    EXPECT_EQ(pre_skip_for_lookahead(-5).value(), 0);  // a negative look-ahead counts as none
    // The look-ahead counts 16 kHz samples, hence the factor 3: 21845 * 3 = 65535 just fits the
    // 16-bit header field, while 21846 gives 65538, which would wrap round to 2.
    EXPECT_EQ(pre_skip_for_lookahead(21845).value(), 65535);
    auto too_far = pre_skip_for_lookahead(21846);
    ASSERT_FALSE(too_far.has_value());
    EXPECT_EQ(too_far.error().message, "opus lookahead out of range");
}

}  // namespace
