/*
 * Checks the encoder and decoder of translate messages against Protobuf bytes written out by hand.
 * The helpers hex, text and cat build those bytes, so each key, length and value can be read in
 * the test itself. Encoding tests compare whole byte vectors, which also fixes the field order and
 * the handling of empty values. Decoding tests read the fields of the result or compare the full
 * error string. The tests share no state.
 */
#include "qx/providers/seed/translate_proto.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qx::providers::seed;
using Bytes = std::vector<std::uint8_t>;

// Takes int so that hex literals, character literals and a size cast to int can share one list.
// Each value keeps its low eight bits.
Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(TranslateProtoTest, FinishSessionExample) {
    TranslateRequest r;
    r.request_meta = RequestMeta{"abc"};
    r.event = static_cast<std::int32_t>(Event::FinishSession);
    // 0x0A is field 1 with wire type 2 (1 * 8 + 2). Its length 5 covers key 0x32, length 3 and
    // three letters. 0x10 is field 2 as a varint, and 0x66 is 102, the value of
    // Event::FinishSession.
    EXPECT_EQ(encode_translate_request(r), hex({0x0A, 0x05, 0x32, 0x03, 0x61, 0x62, 0x63, 0x10, 0x66}));
}

TEST(TranslateProtoTest, TaskRequestExample) {
    const std::string id = "0b0c3f4e-8d47-4a7e-9a53-2f6f0e1c2d3b";
    TranslateRequest r;
    r.request_meta = RequestMeta{id};
    r.event = static_cast<std::int32_t>(Event::TaskRequest);
    Audio audio;
    audio.binary_data.assign(2560, 0x7f);
    r.source_audio = audio;
    const Bytes bytes = encode_translate_request(r);
    ASSERT_EQ(bytes.size(), 2609u);
    // Lengths build up from the inside. The id has 36 bytes (0x24), so the meta has 2 + 36 = 38
    // (0x26). The data has 2560 bytes, written 0x80 0x14 (0 + 20 * 128); its key and length add
    // three, giving 2563, written 0x83 0x14. Event 200 is 0xC8 0x01 (72 + 128).
    EXPECT_EQ(bytes, cat({hex({0x0A, 0x26, 0x32, 0x24}), text(id), hex({0x10, 0xC8, 0x01}),
                          hex({0x22, 0x83, 0x14, 0x72, 0x80, 0x14}), Bytes(2560, 0x7f)}));
}

// Fixes what is written for unset, empty and default values. A sub-message that is present keeps
// its key even when it is empty, while an event of 0 leaves no bytes at all.
TEST(TranslateProtoTest, EncodingRules) {
    struct Case {
        const char* name;
        TranslateRequest request;
        Bytes expected;
    };
    TranslateRequest empty_meta;
    empty_meta.request_meta = RequestMeta{};

    TranslateRequest text_mode;
    text_mode.event = 100;
    text_mode.request_params = RequestParams{.mode = "s2t"};

    TranslateRequest speech_mode;
    // The length 9 is five bytes of format plus four of rate. 24000 splits into the 7-bit groups
    // 64, 59 and 1, low end first, which gives 0xC0 0xBB 0x01.
    speech_mode.target_audio = Audio{.format = "pcm", .rate = 24000};

    TranslateRequest empty_glossary;
    empty_glossary.request_params = RequestParams{.mode = "s2s", .corpus = Corpus{}};

    TranslateRequest corpus;
    // Setting auto_detect to false differs from leaving it unset: it is written as 0x30 0x00. The
    // empty hot word stays as 0x4A 0x00, because dropping it would shorten the list. The map entry
    // leaves out its empty value and holds the key alone.
    corpus.request_params = RequestParams{
        .auto_detect = false,
        .corpus = Corpus{.hot_words = {"a", ""}, .glossary = {{"k", ""}}},
    };

    TranslateRequest negative;
    // -1 is widened to 64 one-bits before it is written: nine bytes carry seven bits each, and the
    // tenth carries the last one.
    negative.event = -1;

    const Case cases[] = {
        {"request_meta with an empty id", empty_meta, hex({0x0A, 0x00})},
        {"event 0 has no key", TranslateRequest{}, Bytes{}},
        {"text mode has no target audio", text_mode,
         cat({hex({0x10, 0x64, 0x32, 0x05, 0x0A, 0x03}), text("s2t")})},
        {"speech mode target audio", speech_mode,
         cat({hex({0x2A, 0x09, 0x22, 0x03}), text("pcm"), hex({0x38, 0xC0, 0xBB, 0x01})})},
        {"empty glossary keeps the corpus key", empty_glossary,
         cat({hex({0x32, 0x08, 0x0A, 0x03}), text("s2s"), hex({0xA2, 0x06, 0x00})})},
        {"auto_detect false, hot words, map entry without value", corpus,
         hex({0x32, 0x0F, 0x30, 0x00, 0xA2, 0x06, 0x0A, 0x4A, 0x01, 'a', 0x4A, 0x00, 0x52, 0x03, 0x0A, 0x01, 'k'})},
        {"negative int32 takes ten bytes", negative,
         hex({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_translate_request(c.request), c.expected) << c.name;
    }
}

TEST(TranslateProtoTest, DecodesAResponse) {
    // Status 20000000 is 0x80 0xDA 0xC4 0x09, that is 0 + 90 * 2^7 + 68 * 2^14 + 9 * 2^21. The 11
    // bytes of response_meta are 5 of status, 4 of message and 2 of billing.
    const Bytes bytes = cat({
        hex({0x0A, 0x0B, 0x18, 0x80, 0xDA, 0xC4, 0x09, 0x22, 0x02}), text("ok"),  // meta: status 20000000
        hex({0x2A, 0x00}),                                                          // meta.billing, empty
        hex({0x10, 0x8C, 0x05}),                                                    // event 652
        hex({0x22, 0x02}), text("hi"),                                              // text
        hex({0x38, 0x05}),                                                          // spk_chg (any non-zero)
        hex({0x4A, 0x02}), text("s1"),                                              // speaker_id
        hex({0x52, 0x00}),                                                          // detected_language ""
        hex({0x60, 0x01}),                                                          // unknown field 12
    });
    // The billing bytes above sit inside response_meta's declared 11 bytes.
    auto r = decode_translate_response(bytes);
    // gtest evaluates the streamed text only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->response_meta);
    EXPECT_EQ(r->response_meta->status_code, 20000000);
    EXPECT_EQ(r->response_meta->message, "ok");
    EXPECT_TRUE(r->response_meta->billing.has_value());
    EXPECT_EQ(r->event, 652);
    EXPECT_EQ(r->text, "hi");
    EXPECT_TRUE(r->spk_chg);
    EXPECT_EQ(r->speaker_id, "s1");
    ASSERT_TRUE(r->detected_language);
    EXPECT_EQ(*r->detected_language, "");
    EXPECT_FALSE(r->language_confidence);
}

TEST(TranslateProtoTest, EmptyInputIsADefaultMessage) {
    auto r = decode_translate_response({});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->response_meta);
    EXPECT_EQ(r->event, 0);
    EXPECT_FALSE(r->detected_language);
}

// The second response_meta carries only a status code. If it replaced the first instead of merging
// into it, the message would be lost.
TEST(TranslateProtoTest, RepeatedMetaMergesFieldByField) {
    const Bytes bytes = cat({hex({0x0A, 0x04, 0x22, 0x02}), text("no"), hex({0x0A, 0x02, 0x18, 0x07})});
    auto r = decode_translate_response(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->response_meta->message, "no");
    EXPECT_EQ(r->response_meta->status_code, 7);
}

TEST(TranslateProtoTest, BillingItemsAppendAndUnknownFieldsAreSkipped) {
    // meta { billing { items {unit "s", quantity 1.5f}, items {}, duration 9 }, field 6 varint }
    const Bytes billing = hex({0x0A, 0x08, 0x0A, 0x01, 's', 0x15, 0x00, 0x00, 0xC0, 0x3F, 0x0A, 0x00, 0x10, 0x09});
    Bytes meta = cat({hex({0x2A, static_cast<int>(billing.size())}), billing, hex({0x30, 0x05})});
    const Bytes bytes = cat({hex({0x0A, static_cast<int>(meta.size())}), meta,
                             hex({0x59, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})});  // confidence 1.0
    auto r = decode_translate_response(bytes);
    ASSERT_TRUE(r) << r.error();
    const Billing& b = *r->response_meta->billing;
    ASSERT_EQ(b.items.size(), 2u);
    EXPECT_EQ(b.items[0].unit, "s");
    EXPECT_FLOAT_EQ(b.items[0].quantity, 1.5f);
    EXPECT_EQ(b.duration_msec, 9);
    ASSERT_TRUE(r->language_confidence);
    EXPECT_DOUBLE_EQ(*r->language_confidence, 1.0);
}

// The key is 2718152944, which is field 339769118 with wire type 0. It fits in 32 bits, so it is
// valid, and the decoder has to step over its value to reach the event.
TEST(TranslateProtoTest, FiveByteKeyOfAnUnknownFieldIsSkipped) {
    // the same key as in five bytes, its value 0, then event 150
    const Bytes bytes = hex({0xF0, 0xF1, 0x8E, 0x90, 0x0A, 0x00, 0x10, 0x96, 0x01});
    auto r = decode_translate_response(bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->event, 150);
}

// 0x81 0x80 0x80 0x80 0x00 is the number 1 padded with empty 7-bit groups. Five bytes are still
// accepted for a length; DecodeErrors shows that six are not.
TEST(TranslateProtoTest, FiveByteLengthsAreRead) {
    // text "a", data {7}, an unknown string "z" and response_meta {status_code 3}, each
    // length in five bytes, then event 150
    const Bytes bytes = hex({0x22, 0x81, 0x80, 0x80, 0x80, 0x00, 'a', 0x1A, 0x81, 0x80, 0x80, 0x80, 0x00, 7,
                             0x7A, 0x81, 0x80, 0x80, 0x80, 0x00, 'z', 0x0A, 0x82, 0x80, 0x80, 0x80, 0x00, 0x18, 0x03,
                             0x10, 0x96, 0x01});
    auto r = decode_translate_response(bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "a");
    EXPECT_EQ(r->data, std::vector<std::uint8_t>{7});
    ASSERT_TRUE(r->response_meta);
    EXPECT_EQ(r->response_meta->status_code, 3);
    EXPECT_EQ(r->event, 150);
}

// Skipping has to follow the nesting: 0x14 ends only the inner field 2, and 0x7C closes field 15.
// The four bytes after 0x1D are a value and must not be read as keys.
TEST(TranslateProtoTest, UnknownGroupIsSkippedWithItsContents) {
    // field 15 group { field 1 varint, field 2 group {}, field 3 fixed32 } then event 150
    const Bytes bytes = hex({0x7B, 0x08, 0x01, 0x13, 0x14, 0x1D, 1, 2, 3, 4, 0x7C, 0x10, 0x96, 0x01});
    auto r = decode_translate_response(bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->event, 150);
}

TEST(TranslateProtoTest, DecodeErrors) {
    // Each expected error starts with this prefix. For a known field a path follows, innermost
    // message first; errors in keys and in unknown fields have no path.
    const std::string prefix = "failed to decode Protobuf message: ";
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    Bytes deep;
    for (int i = 0; i < 101; ++i) {
        deep.push_back(0x7B);  // field 15, start group
    }
    // Two length errors are kept apart: running past the whole input is a buffer underflow, while
    // running past the end of a sub-message is a delimited length exceeded, even though bytes
    // remain. In the key above 32 bits, the sixth byte adds 1 * 2^35 = 34359738368.
    const Case cases[] = {
        {"status_code length-delimited", hex({0x0A, 0x03, 0x1A, 0x01, 0x00}),
         "ResponseMeta.status_code: TranslateResponse.response_meta: invalid wire type: LengthDelimited (expected Varint)"},
        {"text not UTF-8", hex({0x22, 0x02, 0xC3, 0x28}),
         "TranslateResponse.text: invalid string value: data is not UTF-8 encoded"},
        {"truncated varint", hex({0x10, 0x80}), "TranslateResponse.event: invalid varint"},
        {"truncated key", hex({0x80}), "invalid varint"},
        {"eleven-byte varint", hex({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         "TranslateResponse.event: invalid varint"},
        {"key above 32 bits", hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "invalid key value: 34359738368"},
        // A key in 32 bits written in six bytes (an unknown varint field, then its value 0).
        {"key longer than five bytes", hex({0xF0, 0xF1, 0x8E, 0x90, 0x8A, 0x00, 0x00}), "invalid varint"},
        // Lengths are 32-bit varints too: six to ten bytes (padded) are refused.
        {"string length in six bytes", hex({0x22, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 'a'}),
         "TranslateResponse.text: invalid varint"},
        {"string length in ten bytes", hex({0x22, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 'a'}),
         "TranslateResponse.text: invalid varint"},
        {"bytes length in six bytes", hex({0x1A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 7}),
         "TranslateResponse.data: invalid varint"},
        {"sub-message length in six bytes", hex({0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
         "TranslateResponse.response_meta: invalid varint"},
        {"unknown field's length in six bytes", hex({0x7A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 'z'}), "invalid varint"},
        // Five bytes whose high bits make the length 2^32 + 1: never cut to 32 bits.
        {"five-byte length above 32 bits", hex({0x22, 0x81, 0x80, 0x80, 0x80, 0x10, 'a'}),
         "TranslateResponse.text: buffer underflow"},
        {"wire type 6", hex({0x0E}), "invalid wire type value: 6"},
        {"field 0", hex({0x00}), "invalid tag value: 0"},
        {"length past the end", hex({0x22, 0x05, 'a'}), "TranslateResponse.text: buffer underflow"},
        {"sub-message field past its end", hex({0x0A, 0x01, 0x22, 0x01, 'a'}),
         "TranslateResponse.response_meta: delimited length exceeded"},
        {"stray end group", hex({0x64}), "unexpected end group tag"},
        {"group closed by another field's end", hex({0x7B, 0x0C}), "unexpected end group tag"},
        {"groups nested too deep", deep, "recursion limit reached"},
        {"double too short", hex({0x59, 0x00}), "TranslateResponse.language_confidence: buffer underflow"},
    };
    for (const Case& c : cases) {
        auto r = decode_translate_response(c.bytes);
        // Has to be an ASSERT, because the next line reads error(), which needs a failed result.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), prefix + c.error) << c.name;
    }
}

}  // namespace
