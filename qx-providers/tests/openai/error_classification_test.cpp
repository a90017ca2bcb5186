#include "qx/providers/openai/error_classification.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace qx::providers::openai;
using qx::providers::ProviderError;
using qx::providers::provider_error_kind_name;
using Kind = ProviderError::Kind;

struct ClassifyCase {
    const char* name;
    ErrorDetail detail;
    Kind kind;
    std::string text;
};

class ClassifyOpenAiErrorTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyOpenAiErrorTest, GivesKindAndText) {
    const auto& c = GetParam();
    const ProviderError e = classify_openai_error(c.detail);
    EXPECT_EQ(provider_error_kind_name(e.kind), provider_error_kind_name(c.kind));
    EXPECT_EQ(e.message, c.text);
}

ErrorDetail detail(std::string type, std::optional<std::string> code, std::string message,
                   std::optional<std::string> param = std::nullopt) {
    return ErrorDetail{std::move(type), std::move(code), std::move(message), std::move(param), "evt_9"};
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ClassifyOpenAiErrorTest,
    ::testing::Values(
        ClassifyCase{"unsupported_language_param",
                     detail("invalid_request_error", "invalid_value", "Unsupported language", "audio.output.language"),
                     Kind::Unsupported,
                     "invalid_request_error/invalid_value: Unsupported language (param audio.output.language)"},
        ClassifyCase{"api_key_any_case_beats_type", detail("server_error", "Invalid_API_Key", "bad key"), Kind::Auth,
                     "server_error/Invalid_API_Key: bad key"},
        ClassifyCase{"auth_in_code", detail("invalid_request_error", "unauthenticated", "no"), Kind::Auth,
                     "invalid_request_error/unauthenticated: no"},
        ClassifyCase{"authentication_type_without_code", detail("authentication_error", std::nullopt, "denied"),
                     Kind::Auth, "authentication_error: denied"},
        ClassifyCase{"authentication_type_in_capitals", detail("AUTHENTICATION_ERROR", std::nullopt, "denied"),
                     Kind::Protocol, "AUTHENTICATION_ERROR: denied"},
        ClassifyCase{"rate_limit_code", detail("invalid_request_error", "RATE_LIMIT_exceeded", "slow down"),
                     Kind::RateLimited, "invalid_request_error/RATE_LIMIT_exceeded: slow down"},
        ClassifyCase{"quota_before_expired", detail("x", "quota_expired", "m"), Kind::RateLimited,
                     "x/quota_expired: m"},
        ClassifyCase{"rate_limit_type", detail("rate_limit_error", std::nullopt, "m"), Kind::RateLimited,
                     "rate_limit_error: m"},
        ClassifyCase{"server_error_expired", detail("server_error", "session_expired", "m"), Kind::SessionEnded,
                     "server_error/session_expired: m"},
        ClassifyCase{"session_limit", detail("invalid_request_error", "session_limit_reached", "m"),
                     Kind::SessionEnded, "invalid_request_error/session_limit_reached: m"},
        ClassifyCase{"server_error_plain", detail("server_error", "internal", "m"), Kind::Network,
                     "server_error/internal: m"},
        ClassifyCase{"message_words_not_searched",
                     detail("invalid_request_error", std::nullopt, "quota exceeded, rate_limit, api_key"),
                     Kind::Protocol, "invalid_request_error: quota exceeded, rate_limit, api_key"},
        ClassifyCase{"param_in_capitals", detail("invalid_request_error", "bad", "m", "Audio.Output.LANGUAGE"),
                     Kind::Unsupported, "invalid_request_error/bad: m (param Audio.Output.LANGUAGE)"},
        ClassifyCase{"earlier_rule_beats_param", detail("x", "insufficient_quota", "m", "language"),
                     Kind::RateLimited, "x/insufficient_quota: m (param language)"},
        ClassifyCase{"language_in_code_alone", detail("invalid_request_error", "unknown_language", "m"),
                     Kind::Protocol, "invalid_request_error/unknown_language: m"},
        ClassifyCase{"unsupported_code", detail("invalid_request_error", "Unsupported_Format", "m"),
                     Kind::Unsupported, "invalid_request_error/Unsupported_Format: m"},
        ClassifyCase{"empty_code_like_absent", detail("invalid_request_error", "", "m"), Kind::Protocol,
                     "invalid_request_error: m"},
        ClassifyCase{"empty_param_still_written", detail("t", "c", "m", ""), Kind::Protocol, "t/c: m (param )"},
        ClassifyCase{"everything_empty", ErrorDetail{}, Kind::Protocol, ": "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloseCodeAndReasonTest, UsesTheFrameOrTheNoStatusCode) {
    using qx::net::CloseFrame;
    using Pair = std::pair<std::uint16_t, std::string>;
    EXPECT_EQ(close_code_and_reason(std::nullopt), (Pair{1005, ""}));
    EXPECT_EQ(close_code_and_reason(CloseFrame{4000, "bye"}), (Pair{4000, "bye"}));
    EXPECT_EQ(close_code_and_reason(CloseFrame{1000, ""}), (Pair{1000, ""}));
    EXPECT_EQ(close_code_and_reason(CloseFrame{65535, "odd"}), (Pair{65535, "odd"}));

    // What the session makes of them.
    const auto [code, reason] = close_code_and_reason(std::nullopt);
    EXPECT_EQ(ProviderError::from_close(code, reason), (ProviderError{Kind::Network, "close code 1005"}));
}

}  // namespace
