/*
 * Checks the diagnostic text of an ApiError, the text of a duration, and how the error code is
 * read from a reply body. These are plain function calls, with no server or clock involved, and
 * each test walks a table of inputs with exact expected strings. A server error shows its retry
 * delay in the same form that describe_duration gives, so a change to the duration format shows up
 * in both tables.
 */
#include "qx/account/api_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/account/error_envelope.hpp"

namespace qx::account {
namespace {

using namespace std::chrono_literals;

TEST(ApiErrorTest, DiagnosticTextNamesTheVariantAndItsFields) {
    struct Case {
        ApiError error;
        std::string text;
    };
    // The NUL case passes a length of 7, because a std::string built from the bare literal would
    // stop at the NUL. R"x(...)x" is needed where the text itself contains )" and would end a
    // plain raw string.
    const std::vector<Case> cases = {
        {ApiError::signed_out(true), "SignedOut { replaced: true }"},
        {ApiError::signed_out(false), "SignedOut { replaced: false }"},
        {ApiError::network("no http client (tls setup failed)"), R"x(Network("no http client (tls setup failed)"))x"},
        {ApiError::network("say \"hi\"\\\n\tnow\r\x01\x7f é"),
         R"(Network("say \"hi\"\\\n\tnow\r\u{1}\u{7f} é"))"},
        {ApiError::network(std::string("nul\0end", 7)), R"(Network("nul\0end"))"},
        {ApiError::server(500, ""), R"(Server { status: 500, code: "", retry_after: None })"},
        {ApiError::server(503, "no_transcript", 120s),
         R"(Server { status: 503, code: "no_transcript", retry_after: Some(120s) })"},
        {ApiError::server(200, "decode: bad \"x\""), R"(Server { status: 200, code: "decode: bad \"x\"", retry_after: None })"},
        {ApiError::server(429, "slow", 0s), R"(Server { status: 429, code: "slow", retry_after: Some(0ns) })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.error), c.text);
    }
}

TEST(ApiErrorTest, DurationsUseTheLargestUnitBelowThemWithoutTrailingZeros) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string text;
    };
    // The smallest value is there because its positive counterpart does not fit in 64 bits, so
    // simply negating it would overflow.
    const std::vector<Case> cases = {
        {0ns, "0ns"},        {1ns, "1ns"},          {999ns, "999ns"},       {1500ns, "1.5µs"},
        {250ms, "250ms"},    {1001us, "1.001ms"},   {1s, "1s"},             {1500ms, "1.5s"},
        {3600s, "3600s"},    {9500ms, "9.5s"},      {1s + 1ns, "1.000000001s"},
        {123456789ns, "123.456789ms"},
        {-1500ms, "-1.5s"},
        {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_duration(c.d), c.text);
    }
}

TEST(ApiErrorTest, TheEnvelopeGivesItsCodeOrNothing) {
    struct Case {
        std::string body;
        std::string code;
    };
    // An absent, unreadable or ambiguous code gives the same empty string as a code that is really
    // empty. The run of 100,000 brackets must come back as "" too, without exhausting the stack.
    const std::vector<Case> cases = {
        {R"({"error":{"code":"no_transcript","message":"m"},"other":1})", "no_transcript"},
        {R"(  {"error":{"code":""}}  )", ""},
        {R"({"error":{"code":"a"}} x)", ""},
        {R"({"error":{"code":"a","code":"b"}})", ""},
        {R"({"error":{"message":"m"}})", ""},
        {R"({"error":"code"})", ""},
        {R"({"error":{"code":null}})", ""},
        {R"([{"error":{"code":"a"}}])", ""},
        {"", ""},
        {std::string(100000, '['), ""},  // deeply nested garbage
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        EXPECT_EQ(read_error_code(c.body), c.code);
    }
}

}  // namespace
}  // namespace qx::account
