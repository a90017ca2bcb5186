/*
 * Checks the UTF-8 text helpers: lower-casing, trimming, counting, offset conversion to and from
 * UTF-16, and validation. Most tests run a table of inputs and expected results, and print the
 * input when a row fails.
 */
#include "qx/unicode.hpp"

#include <gtest/gtest.h>

namespace {

namespace u = qx::unicode;

// Lower-casing depends on context and can change the length: a sigma that ends a word after a
// letter becomes ς, one that starts a word becomes σ.
TEST(UnicodeTest, FullLowerCasing) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"HELLO World", "hello world"},
        {"İ", "i\xcc\x87"},             // one scalar value becomes two; 2 bytes become 3
        {"İSTANBUL", "i\xcc\x87stanbul"},
        {"I", "i"},                     // root locale: no dotless i
        {"ẞ", "ß"},
        {"ΑΣ", "ας"},                   // final sigma
        {"ΣΑ", "σα"},
        {"ÀÉÎ", "àéî"},
        {"日本語", "日本語"},
        {"", ""},
        {"A\xff" "B", "a\xef\xbf\xbd" "b"},  // ill-formed input becomes U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u::to_lower(c.in), c.want) << c.in;
    }
}

TEST(UnicodeTest, WhiteSpaceTrimming) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"  hello  ", "hello"},
        {"\t\n\r\v\f x \x1c", "x \x1c"},        // U+001C is not White_Space
        {"\u00a0\u3000hi\u2003\u0085", "hi"},  // NBSP, ideographic space, em space, NEL
        {"\u200bzero\u200b", "\u200bzero\u200b"},  // ZERO WIDTH SPACE is not White_Space
        {"\u2028a b\u2029", "a b"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u::trim(c.in), c.want) << c.in;
    }
    EXPECT_EQ(u::trim_start("  a  "), "a  ");
    EXPECT_EQ(u::trim_end("  a  "), "  a");
    EXPECT_TRUE(u::is_white_space(U'\u1680'));
    EXPECT_FALSE(u::is_white_space(U'x'));
}

TEST(UnicodeTest, CountsAndOffsets) {
    const std::string text = "a😀é";  // bytes: 1 + 4 + 2; UTF-16: 1 + 2 + 1
    EXPECT_EQ(u::count_scalars(text), 3u);
    EXPECT_EQ(u::utf16_length(text), 4u);
    EXPECT_EQ(u::count_scalars("İ"), 1u);
    // Lower-casing adds a scalar value here, so offsets into the original text don't carry over to
    // the lowered one.
    EXPECT_EQ(u::count_scalars(u::to_lower("İ")), 2u);

    // An offset converts only at a character boundary, and the end of the text counts as one. Byte
    // 5 follows a and the emoji, giving 1 + 2 = 3 units; bytes 2 and 4 fall inside the emoji, and
    // 8 is past the end.
    const struct {
        std::size_t byte;
        std::optional<std::size_t> unit;
    } to16[] = {{0, 0}, {1, 1}, {2, std::nullopt}, {4, std::nullopt}, {5, 3}, {6, std::nullopt}, {7, 4},
                {8, std::nullopt}};
    for (const auto& c : to16) {
        EXPECT_EQ(u::utf8_to_utf16_offset(text, c.byte), c.unit) << c.byte;
    }
    // Unit 2 falls between the two surrogates of the emoji, so it has no byte offset; unit 3 maps
    // to byte 1 + 4 = 5.
    const struct {
        std::size_t unit;
        std::optional<std::size_t> byte;
    } to8[] = {{0, 0}, {1, 1}, {2, std::nullopt}, {3, 5}, {4, 7}, {5, std::nullopt}};
    for (const auto& c : to8) {
        EXPECT_EQ(u::utf16_to_utf8_offset(text, c.unit), c.byte) << c.unit;
    }
}

TEST(UnicodeTest, WellFormedness) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"plain", true},
        {"€😀", true},
        {"\xed\x9f\xbf", true},       // U+D7FF
        {"\xed\xa0\x80", false},      // surrogate
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf0\x9f\x98", false},      // cut short
        {"\x80", false},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        // PrintToString is used because the ill-formed rows aren't printable as they stand.
        EXPECT_EQ(u::is_well_formed(c.text), c.ok) << testing::PrintToString(std::string(c.text));
    }
    // Each ill-formed sequence counts as one.
    EXPECT_EQ(u::count_scalars("a\xf0\x9f\x98" "b"), 3u);
}

}  // namespace
