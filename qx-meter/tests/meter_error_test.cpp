// How failed requests are classified, the back-off, the usage words, and the account
// link's own behaviour.

#include <gtest/gtest.h>

#include "meter_fixture.hpp"
#include "qx/meter/meter_error.hpp"
#include "qx/meter/usage_text.hpp"

namespace qx::meter::testing {
namespace {

using account::ApiError;

// Retryable failures share one error code, so only the message and the server's delay vary.
MeterError retry(std::string message, std::optional<std::chrono::nanoseconds> after = std::nullopt) {
    return {MeterError::Retry{AppError{"translation.unavailable", std::move(message)}, after}};
}
// Final refusals differ in their code as well, so each row spells it out.
MeterError refused(std::string code, std::string message) {
    return {MeterError::Final{AppError{std::move(code), std::move(message)}}};
}

TEST(MeterErrorTest, EveryFailureIsClassifiedByTheFirstMatchingRule) {
    // Several rows satisfy more than one rule and so pin the order: 503 with session_closed must
    // not be retried, and 409 with heartbeat_required must not become a 4xx refusal.
    // "Session_Closed" misses the exact comparison and reaches the same result through the general
    // 4xx rule, while 408 and 429 are the exceptions to that rule.
    const std::vector<std::pair<ApiError, MeterError>> cases = {
        {ApiError::signed_out(false), refused("account.signed_out", "signed out")},
        {ApiError::signed_out(true), refused("account.signed_out", "signed out")},
        {ApiError::network("connect failed"), retry("connect failed")},
        {ApiError::server(404, "session_closed"), refused("translation.unavailable", "session_closed")},
        {ApiError::server(503, "session_closed"), refused("translation.unavailable", "session_closed")},
        {ApiError::server(403, "update_required"), refused("app.update_required", "update_required")},
        {ApiError::server(426, ""), refused("app.update_required", "")},
        {ApiError::server(409, "heartbeat_required"), {MeterError::HeartbeatRequired{}}},
        {ApiError::server(503, "heartbeat_required"), {MeterError::HeartbeatRequired{}}},
        {ApiError::server(400, "bad"), refused("translation.unavailable", "bad")},
        {ApiError::server(404, "Session_Closed"), refused("translation.unavailable", "Session_Closed")},
        {ApiError::server(408, "slow"), retry("408 slow")},
        {ApiError::server(429, "rate_limited", 7s), retry("429 rate_limited", 7s)},
        {ApiError::server(503, "busy", 120s), retry("503 busy", 120s)},
        {ApiError::server(204, "decode: empty"), retry("204 decode: empty")},
    };
    for (const auto& [error, expected] : cases) {
        // Names the row in a failure message, since the rows share one assertion.
        SCOPED_TRACE(account::describe(error));
        EXPECT_EQ(classify_meter_error(error), expected) << describe(classify_meter_error(error));
    }
    // The text nests the error inside the outcome and wraps a present delay in Some.
    EXPECT_EQ(describe(retry("503 busy", 2s)),
              R"(Retry(AppError { code: "translation.unavailable", message: "503 busy" }, Some(2s)))");
    EXPECT_EQ(describe({MeterError::HeartbeatRequired{}}), "HeartbeatRequired");
}

TEST(MeterErrorTest, BackOffDoublesUpToThirtySecondsAndALongerRetryAfterWins) {
    // The cap first shows at n = 5, where 2^5 = 32 is cut to 30. The last row would shift far
    // beyond the width of the integer if n were not clamped first.
    const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> plain = {
        {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}, {40, 30s}, {4'000'000'000U, 30s}};
    for (const auto& [n, delay] : plain) EXPECT_EQ(backoff_delay(n), delay) << n;
    // The server's 1 s is shorter than the 2 s back-off and changes nothing; 120 s beats the 8 s
    // of n = 3 and passes the 30 s cap.
    EXPECT_EQ(backoff_delay(1, std::chrono::nanoseconds(1s)), std::chrono::nanoseconds(2s));
    EXPECT_EQ(backoff_delay(3, std::chrono::nanoseconds(120s)), std::chrono::nanoseconds(120s));
    // Passing nullopt selects the overload with two parameters, which then falls back to the plain
    // delay.
    EXPECT_EQ(backoff_delay(3, std::nullopt), std::chrono::nanoseconds(8s));
}

TEST(MeterErrorTest, UsagesTravelAsTheirWords) {
    // The value 9 matches no case in either switch and must come out like None.
    const std::vector<std::tuple<UsageMode, std::string_view, std::string_view>> cases = {
        {UsageMode::None, "off", "None"},
        {UsageMode::SubtitlesOnly, "subtitles", "Subtitles"},
        {UsageMode::Listening, "listen", "Listen"},
        {UsageMode::Speaking, "speak", "Speak"},
        {UsageMode::ListeningAndSpeaking, "two_way", "TwoWay"},
        {static_cast<UsageMode>(9), "off", "None"},
    };
    for (const auto& [usage, text, name] : cases) {
        EXPECT_EQ(usage_text(usage), text);
        EXPECT_EQ(usage_name(usage), name);
    }
}

TEST_F(MeterTest, TheAccountLinkFollowsTheTokenAndRefreshesInTheBackground) {
    const auto api = account_meter_api(*account);
    EXPECT_TRUE(api->is_signed_in());
    // The closing quote in the search text matters: it matches a quoted value ending in tok, but
    // not the ordinary word token.
    EXPECT_EQ(api->describe().find("tok\""), std::string::npos);
    EXPECT_EQ(meter->debug().find("Bearer"), std::string::npos);
    // The refresh is started, not awaited.
    api->refresh_soon();
    // This has to be checked before pump_until, which gives the started request time to reach the
    // server.
    EXPECT_EQ(refreshes(), 0U);
    ASSERT_TRUE(pump_until([&] { return refreshes() == 1; }));
    account->set_token(std::nullopt);
    // The same link object is asked again, so it must look up the token at each call and not
    // remember the answer from its creation.
    EXPECT_FALSE(api->is_signed_in());
}

TEST_F(MeterTest, ARejectedTokenFailsTheOpenAndItsRefreshSignsTheUserOut) {
    // Both routes reject the token: the first makes the open fail, the second makes the refresh
    // that follows fail too.
    server.route("POST", sessions(), refusal(401, "token_revoked"));
    server.route("GET", "/api/v1/me", refusal(401, "token_revoked"));
    const auto result = open();
    ASSERT_FALSE(result);
    // A plain server error with status 401 would be classified as translation.unavailable, so this
    // code depends on the rejection being reported as SignedOut.
    EXPECT_EQ(result.error(), (AppError{"account.signed_out", "signed out"}));
    // The sign-out comes from the background refresh, after open() has returned, so it has to be
    // waited for.
    ASSERT_TRUE(pump_until([&] { return account->get_account().status == account::AccountStatus::SignedOut; }));
    // The rejected refresh must not start another one.
    EXPECT_EQ(refreshes(), 1U);
    EXPECT_FALSE(account->token());
}

}  // namespace
}  // namespace qx::meter::testing
