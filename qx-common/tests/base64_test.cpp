/*
 * Tests standard Base64 with padding and the URL-safe form without it. Known pairs are checked in
 * both directions, malformed texts must be refused, and byte runs of several lengths must survive
 * a round trip.
 */
#include "qx/base64.hpp"

#include <gtest/gtest.h>

namespace {

// The marker differs from the plain texts in the tables, so a refused decode cannot pass for an
// empty result.
std::string as_string(const std::optional<std::vector<std::uint8_t>>& v) {
    return v ? std::string(v->begin(), v->end()) : std::string("<refused>");
}

TEST(Base64Test, StandardRoundTrips) {
    // The bytes FB FF split into the six-bit values 62, 63 and 60, which brings in both characters
    // that differ between the alphabets.
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(qx::base64::encode(std::string_view(c.plain)), c.encoded);
        EXPECT_EQ(as_string(qx::base64::decode(c.encoded)), c.plain);
    }
}

// A byte string has one accepted spelling. Were unused bits ignored, "Zh==" would decode to "f"
// just as "Zg==" does.
TEST(Base64Test, StandardDecodingIsCanonical) {
    for (const char* bad : {
             "Zg",         // padding missing
             "Zm8",        // padding missing
             "Zh==",       // unused bits set
             "Zm9=",       // unused bits set
             "Zg=a",       // data after padding
             "Z===",       // too much padding
             "====",
             "Zm9v====",
             "=Zg=",
             "Zm9v\n",     // whitespace
             " Zm9v",
             "Zm 9v",
             "Zm9vYg==\n",
             "-_8=",       // URL-safe alphabet
             "Zg===",
             "Z",
         }) {
        EXPECT_FALSE(qx::base64::decode(bad).has_value()) << bad;
    }
}

TEST(Base64Test, UrlSafeWithoutPadding) {
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xff\xbf", "-_-_"}};
    for (const auto& c : cases) {
        EXPECT_EQ(qx::base64::encode_url(std::string_view(c.plain)), c.encoded);
        EXPECT_EQ(as_string(qx::base64::decode_url(c.encoded)), c.plain);
    }
    // "-_9" has unused bits set, and the single character left over in "Z" and "Zm9vY" carries six
    // bits, too few for a byte.
    for (const char* bad : {"Zg==", "Zm8=", "+/8", "-_9", "Z", "Zm9vY", "Zg\n", "Z g"}) {
        EXPECT_FALSE(qx::base64::decode_url(bad).has_value()) << bad;
    }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    // 37 leaves remainder 1 when divided by 3, so successive lengths go through the three possible
    // tail sizes.
    for (std::size_t n = 0; n <= bytes.size(); n += 37) {
        const std::span<const std::uint8_t> part(bytes.data(), n);
        EXPECT_EQ(qx::base64::decode(qx::base64::encode(part)), std::vector<std::uint8_t>(part.begin(), part.end()));
        EXPECT_EQ(qx::base64::decode_url(qx::base64::encode_url(part)),
                  std::vector<std::uint8_t>(part.begin(), part.end()));
    }
}

}  // namespace
