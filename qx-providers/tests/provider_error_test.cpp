/*
 * Fixes how ProviderError::from_close sorts a WebSocket close code and its reason into an error
 * kind and words the message, and how an error is then shown to the rest of the program. Words
 * found in the reason are tried first, and the code decides when none of them match. The message
 * repeats the reason, cut after 300 characters, but the search runs on the uncut text. The
 * remaining tests cover the display text, the error code, the conversion to AppError and the fmt
 * output for the different kinds.
 */
#include "qx/providers/provider_error.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using qx::providers::ProviderError;
using Kind = ProviderError::Kind;

struct CloseCase {
    std::uint16_t code;
    std::string reason;
    Kind kind;
    std::string message;
};

// The cases carry no name, so GoogleTest numbers them within each table; the code and reason
// streamed below identify a failing one.
class FromCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(FromCloseTest, ClassifiesAndWordsTheMessage) {
    const auto& c = GetParam();
    const auto e = ProviderError::from_close(c.code, c.reason);
    // Comparing the names instead of the enum values makes a failure print readable words.
    EXPECT_EQ(qx::providers::provider_error_kind_name(e.kind), qx::providers::provider_error_kind_name(c.kind))
        << "code " << c.code << " reason \"" << c.reason << "\"";
    EXPECT_EQ(e.message, c.message);
}

// With no listed word in the reason the code decides: 1000 and 1001 are a normal end, 1002, 1003
// and 1007 to 1009 protocol errors, 1013 a rate limit, and the other codes here, 0, 999 and 4003
// among them, network errors. An empty reason adds no colon, so 1002 gives "close code 1002" while
// 1001 gives "close code 1001: going away".
INSTANTIATE_TEST_SUITE_P(
    CodeRanges, FromCloseTest,
    ::testing::Values(CloseCase{1000, "", Kind::SessionEnded, "close code 1000"},
                      CloseCase{1001, "going away", Kind::SessionEnded, "close code 1001: going away"},
                      CloseCase{1002, "", Kind::Protocol, "close code 1002"},
                      CloseCase{1003, "", Kind::Protocol, "close code 1003"},
                      CloseCase{1004, "", Kind::Network, "close code 1004"},
                      CloseCase{1005, "", Kind::Network, "close code 1005"},
                      CloseCase{1006, "", Kind::Network, "close code 1006"},
                      CloseCase{1007, "", Kind::Protocol, "close code 1007"},
                      CloseCase{1008, "", Kind::Protocol, "close code 1008"},
                      CloseCase{1009, "", Kind::Protocol, "close code 1009"},
                      CloseCase{1010, "", Kind::Network, "close code 1010"},
                      CloseCase{1011, "", Kind::Network, "close code 1011"},
                      CloseCase{1012, "", Kind::Network, "close code 1012"},
                      CloseCase{1013, "", Kind::RateLimited, "close code 1013"},
                      CloseCase{1014, "", Kind::Network, "close code 1014"},
                      CloseCase{999, "", Kind::Network, "close code 999"},
                      CloseCase{4003, "", Kind::Network, "close code 4003"},
                      CloseCase{0, "", Kind::Network, "close code 0"}));

// A word may stand anywhere in the reason, and the message keeps the reason's own capitals because
// folding serves the search alone. In the row with code 1013, both the code and "quota" point to
// RateLimited, yet "permission" makes it Auth. The bytes C3 9C are a capital U with umlaut in
// UTF-8; the text after it is not a listed word by itself, so code 1000 decides and gives
// SessionEnded.
INSTANTIATE_TEST_SUITE_P(
    ReasonWords, FromCloseTest,
    ::testing::Values(
        // The words win over the close code, in any ASCII case.
        CloseCase{1011, "Your QUOTA is spent", Kind::RateLimited, "close code 1011: Your QUOTA is spent"},
        CloseCase{1000, "invalid API_KEY", Kind::Auth, "close code 1000: invalid API_KEY"},
        CloseCase{1006, "bad api key", Kind::Auth, "close code 1006: bad api key"},
        CloseCase{1008, "Unauthorized", Kind::Auth, "close code 1008: Unauthorized"},
        CloseCase{1008, "UNAUTHENTICATED", Kind::Auth, "close code 1008: UNAUTHENTICATED"},
        CloseCase{1008, "Permission denied", Kind::Auth, "close code 1008: Permission denied"},
        CloseCase{1008, "no credential", Kind::Auth, "close code 1008: no credential"},
        CloseCase{1000, "rate limit reached", Kind::RateLimited, "close code 1000: rate limit reached"},
        CloseCase{1000, "RESOURCE_EXHAUSTED", Kind::RateLimited, "close code 1000: RESOURCE_EXHAUSTED"},
        CloseCase{1000, "resource exhausted", Kind::RateLimited, "close code 1000: resource exhausted"},
        CloseCase{1000, "Too Many requests", Kind::RateLimited, "close code 1000: Too Many requests"},
        CloseCase{1000, "model not found", Kind::Unsupported, "close code 1000: model not found"},
        CloseCase{1000, "voice not supported", Kind::Unsupported, "close code 1000: voice not supported"},
        CloseCase{1000, "Unsupported language", Kind::Unsupported, "close code 1000: Unsupported language"},
        CloseCase{1000, "model is not available", Kind::Unsupported, "close code 1000: model is not available"},
        // Precedence between the groups: Auth before RateLimited before Unsupported.
        CloseCase{1013, "quota: permission missing", Kind::Auth, "close code 1013: quota: permission missing"},
        CloseCase{1000, "not found: too many", Kind::RateLimited, "close code 1000: not found: too many"},
        // Only ASCII letters are folded: a non-ASCII capital does not match.
        CloseCase{1000, "\xC3\x9CNAUTHORIZED", Kind::SessionEnded, "close code 1000: \xC3\x9CNAUTHORIZED"},
        // Words that are close but not listed leave the code to decide.
        CloseCase{1000, "normal closure", Kind::SessionEnded, "close code 1000: normal closure"}));

// The limit is inclusive: exactly 300 characters bring no cut and no ellipsis.
TEST(FromCloseCutTest, ReasonOf300CharactersIsKeptWhole) {
    const std::string reason(300, 'x');
    const auto e = ProviderError::from_close(1000, reason);
    EXPECT_EQ(e.message, "close code 1000: " + reason);
}

// The ellipsis comes on top of the 300 characters kept, so a cut reason is 301 characters long,
// the same as the uncut one here. The y at the end makes the loss visible.
TEST(FromCloseCutTest, ReasonOf301CharactersIsCutWithEllipsis) {
    const std::string reason = std::string(300, 'x') + "y";
    const auto e = ProviderError::from_close(1000, reason);
    EXPECT_EQ(e.message, "close code 1000: " + std::string(300, 'x') + "\u2026");
}

TEST(FromCloseCutTest, CutCountsCharactersNotBytes) {
    // 301 two-byte characters: the cut keeps 300 of them (600 bytes), never half of one.
    std::string reason;
    for (int i = 0; i < 301; ++i) reason += "\xC3\xA9";  // é
    const auto e = ProviderError::from_close(1000, reason);
    EXPECT_EQ(e.message, "close code 1000: " + reason.substr(0, 600) + "\u2026");
    // 300 three-byte characters are kept whole.
    std::string cjk;
    for (int i = 0; i < 300; ++i) cjk += "\xE9\x99\x90";  // 限
    // These are 900 bytes, so a limit counted in bytes would cut the text and fail here.
    EXPECT_EQ(ProviderError::from_close(1000, cjk).message, "close code 1000: " + cjk);
}

TEST(FromCloseCutTest, WordsAreSearchedInTheWholeReasonNotTheCutOne) {
    const std::string reason = std::string(400, 'x') + " quota";
    const auto e = ProviderError::from_close(1000, reason);
    EXPECT_EQ(e.kind, Kind::RateLimited);
    // The word starts after 401 characters and is lost in the cut. The kind can then rest on a
    // word that the message no longer shows.
    EXPECT_EQ(e.message.find("quota"), std::string::npos);
}

TEST(ProviderErrorTest, DisplayTextsAndCodes) {
    struct Row {
        Kind kind;
        const char* display;
        const char* code;
    };
    // SessionEnded shares its code with Network, so only the display text tells these two apart.
    // NotConfigured puts "missing" in front of its message, which therefore reads as the name of
    // what is absent.
    const Row rows[] = {
        {Kind::Auth, "authentication failed: m", "provider.auth_failed"},
        {Kind::NotConfigured, "provider not configured: missing m", "provider.not_configured"},
        {Kind::RateLimited, "rate limited: m", "provider.rate_limited"},
        {Kind::Network, "network error: m", "provider.network"},
        {Kind::Protocol, "protocol error: m", "provider.protocol"},
        {Kind::Unsupported, "unsupported: m", "provider.unsupported"},
        {Kind::SessionEnded, "session ended by provider: m", "provider.network"},
    };
    for (const auto& row : rows) {
        const ProviderError e{row.kind, "m"};
        EXPECT_EQ(e.display(), row.display);
        EXPECT_EQ(e.code(), row.code);
        // The extra parentheses are needed because the preprocessor would take the comma inside
        // the braces for another macro argument.
        EXPECT_EQ(e.to_app_error(), (qx::AppError{row.code, row.display}));
    }
}

}  // namespace

namespace {

// Formatting goes through the display text, so the prefix of the kind appears and not the bare
// message.
TEST(ProviderErrorTest, FormatsAsTheDisplayText) {
    const qx::providers::ProviderError e{qx::providers::ProviderError::Kind::SessionEnded, "close code 1000"};
    EXPECT_EQ(fmt::format("{}", e), "session ended by provider: close code 1000");
}

}  // namespace
