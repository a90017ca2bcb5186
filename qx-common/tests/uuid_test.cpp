/*
 * Checks UUID creation and parsing, SHA-256 hashing and the random helpers. Random results are
 * tested by their form and by being different, the others against fixed values.
 */
#include "qx/uuid.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "qx/random.hpp"
#include "qx/sha256.hpp"
#include "qx/testing/manual_clock.hpp"

namespace {

// The one capture group is the version digit. The fourth group must start with 8, 9, a or b, which
// are the digits whose top two bits are the RFC variant 10.
const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-([0-9a-f])[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(UuidTest, Version4) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const qx::Uuid id = qx::Uuid::v4();
        const std::string text = id.to_string();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, kForm)) << text;
        EXPECT_EQ(m[1], "4");
        EXPECT_EQ(id.version(), 4);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// The millisecond time fills the first 48 bits, which are 12 hex digits, or 13 characters with the
// hyphen. As it leads the id, a later millisecond sorts higher whatever the random bits behind it
// are.
TEST(UuidTest, Version7CarriesTheTimeAndSorts) {
    const qx::Uuid id = qx::Uuid::v7(0x017F22E279B0);
    const std::string text = id.to_string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, kForm)) << text;
    EXPECT_EQ(m[1], "7");
    EXPECT_EQ(text.substr(0, 13), "017f22e2-79b0");
    EXPECT_LT(qx::Uuid::v7(1000), qx::Uuid::v7(1001));

    qx::testing::ManualClock clock(1'797'503'414'000);
    EXPECT_EQ(qx::Uuid::v7(clock).to_string().substr(0, 13), "01a2838d-6ef0");
}

// Upper-case digits are accepted but written back in lower case. Refused are missing hyphens, a
// digit too few or too many, another separator, a non-hex letter and braces.
TEST(UuidTest, ParseTable) {
    const struct {
        const char* text;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"0189d9e8-4f0a-7c3e-9b1a-0123456789ab", "0189d9e8-4f0a-7c3e-9b1a-0123456789ab"},
        {"0189D9E8-4F0A-7C3E-9B1A-0123456789AB", "0189d9e8-4f0a-7c3e-9b1a-0123456789ab"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"0189d9e84f0a7c3e9b1a0123456789ab", nullptr},
        {"0189d9e8-4f0a-7c3e-9b1a-0123456789a", nullptr},
        {"0189d9e8-4f0a-7c3e-9b1a-0123456789abc", nullptr},
        {"0189d9e8-4f0a-7c3e-9b1a_0123456789ab", nullptr},
        {"0189d9e8-4f0a-7c3e-9b1a-0123456789ag", nullptr},
        {"{0189d9e8-4f0a-7c3e-9b1a-0123456789a}", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto id = qx::Uuid::parse(c.text);
        if (c.want == nullptr) {
            EXPECT_FALSE(id.has_value()) << c.text;
        } else {
            // ASSERT leaves the test here, so the empty optional is not dereferenced on the next
            // line.
            ASSERT_TRUE(id.has_value()) << c.text;
            EXPECT_EQ(id->to_string(), c.want);
        }
    }
}

// Splitting the input as a and bc must give the digest of abc in one go, and the same object must
// then start afresh after finish.
TEST(Sha256Test, KnownDigests) {
    EXPECT_EQ(qx::Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qx::Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    qx::Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.finish(), qx::Sha256::digest("abc"));
    h.update("");  // reset after finish
    EXPECT_EQ(qx::to_hex(h.finish()), qx::Sha256::hex(""));
}

// Two equal 32-byte draws from a uniform source have a chance of 1 in 2^256, so a match means a
// broken source rather than bad luck.
TEST(RandomTest, FillsAndDiffers) {
    const auto a = qx::random_bytes(32);
    const auto b = qx::random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_NE(qx::random_u64(), qx::random_u64());
}

}  // namespace
