/*
 * Checks character property lookups and the decoder that reads UTF-8 one scalar value at a time,
 * moving the caller's byte position past what it read.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "qx/unicode.hpp"

namespace {

TEST(UnicodePropertiesTest, AlphabeticAndUppercase) {
    EXPECT_TRUE(qx::unicode::is_alphabetic(U'a'));
    EXPECT_TRUE(qx::unicode::is_alphabetic(U'\u0416'));   // Cyrillic capital zhe
    EXPECT_FALSE(qx::unicode::is_alphabetic(U'5'));
    EXPECT_FALSE(qx::unicode::is_alphabetic(U'.'));

    EXPECT_TRUE(qx::unicode::is_uppercase(U'Q'));
    EXPECT_TRUE(qx::unicode::is_uppercase(U'\u0416'));
    EXPECT_TRUE(qx::unicode::is_uppercase(U'\u24B6'));    // circled capital A (Other_Uppercase)
    EXPECT_FALSE(qx::unicode::is_uppercase(U'q'));
    EXPECT_FALSE(qx::unicode::is_uppercase(U'\u01C5'));   // titlecase dz: not Uppercase
    EXPECT_FALSE(qx::unicode::is_uppercase(U'7'));
}

TEST(UnicodePropertiesTest, NextScalarWalksCharactersAndReplacesIllFormedOnes) {
    // The literal is split before b because b is a hex digit and would otherwise join the \xFF
    // escape. The characters take 1, 2, 3, 4, 1 and 1 bytes, so pos goes 0, 1, 3, 6, 10, 11, 12.
    const std::string_view text = "a\xC3\xA9\xE3\x80\x82\xF0\x9F\x98\x80\xFF" "b";  // a é 。 😀 <bad> b
    std::size_t pos = 0;
    EXPECT_EQ(qx::unicode::next_scalar(text, pos), U'a');
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(qx::unicode::next_scalar(text, pos), U'\u00E9');
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(qx::unicode::next_scalar(text, pos), U'\u3002');
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(qx::unicode::next_scalar(text, pos), U'\U0001F600');
    EXPECT_EQ(pos, 10u);
    // The bad byte moves pos by just one, so the b behind it is still read.
    EXPECT_EQ(qx::unicode::next_scalar(text, pos), U'\uFFFD');
    EXPECT_EQ(pos, 11u);
    EXPECT_EQ(qx::unicode::next_scalar(text, pos), U'b');
    EXPECT_EQ(pos, text.size());
}

}  // namespace
