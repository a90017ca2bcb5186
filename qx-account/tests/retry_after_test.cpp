#include "qx/account/retry_after.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::account {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2015-10-21 07:28:00 UTC, a Wednesday, half a second past the full second.
const system_clock::time_point kNow = sys_days(2015y / October / 21) + 7h + 28min + 500ms;

TEST(RetryAfterTest, NumbersOfSeconds) {
    struct Case {
        std::string text;
        std::optional<nanoseconds> expected;
    };
    const std::vector<Case> cases = {
        {"0", 0s},
        {"120", 120s},
        {"\t 45 \r\n", 45s},
        {"+5", 5s},
        {"007", 7s},
        {"3599", 3599s},
        {"3600", 3600s},
        {"3601", 3600s},
        {"18446744073709551615", 3600s},         // the largest that fits 64 bits
        {"18446744073709551616", std::nullopt},  // one more does not
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"5 s", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_retry_after(c.text, kNow), c.expected);
    }
}

TEST(RetryAfterTest, DatesAreMeasuredFromNowAndCapped) {
    struct Case {
        std::string text;
        std::optional<nanoseconds> expected;
    };
    const std::vector<Case> cases = {
        // HTTP's preferred form, ten seconds after now's full second.
        {"Wed, 21 Oct 2015 07:28:10 GMT", 9500ms},
        {"21 Oct 2015 07:28:10 GMT", 9500ms},             // no day of week
        {"Wed,21 Oct 2015 07:28:10 +0000", 9500ms},       // no space after the comma
        {"wed, 21 oct 2015 07:28:10 gmt", 9500ms},        // names in any case
        {"Wed, 21 Oct 2015 09:28:10 +0200", 9500ms},      // an offset zone
        {"Wed, 21 Oct 2015 03:28:10 EDT", 9500ms},        // a named zone
        {"Wed, 21 Oct 2015 07:28:10 UT", 9500ms},
        {"Wed, 21 Oct 2015 07:28:10 Z", 9500ms},          // a military zone counts as UTC
        {"Wed, 21 Oct 15 07:28:10 GMT", 9500ms},          // two-digit year 15 is 2015
        {"Wed, 21 Oct 2015 07:29 GMT", 59500ms},          // no seconds
        {"(soon) Wed, 21 Oct 2015 (really (now)) 07:28:10 GMT (UTC)", 9500ms},  // comments
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0s},            // now's own second has passed
        {"Wed, 21 Oct 2015 07:27:00 GMT", 0s},            // the past
        {"Sat, 01 Jan 1900 00:00:00 GMT", 0s},
        {"Fri, 21 Oct 2016 07:28:10 GMT", 3600s},         // a year later: capped
        {"Wed, 21 Oct 2015 08:28:00 GMT", 3599500ms},
        {"Wed, 21 Oct 2015 08:28:01 GMT", 3600s},         // 3600.5 s becomes 3600 s
        {"Fri, 31 Dec 9999 23:59:59 GMT", 3600s},         // far beyond what nanoseconds hold
        {"Wed, 21 Oct 99 07:28:10 GMT", 0s},              // 99 is 1999
        // Not dates.
        {"Wed, 21 Oct 1899 07:28:10 GMT", std::nullopt},
        {"Wed, 21 Oct 215 07:28:10 GMT", std::nullopt},
        {"2015-10-21T07:28:10Z", std::nullopt},
        {"Wednesday, 21-Oct-15 07:28:10 GMT", std::nullopt},
        {"Wed Oct 21 07:28:10 2015", std::nullopt},
        {"Wed, 31 Feb 2015 07:28:10 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:10 +02", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:10 +0260", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:10 XYZ", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:10 GMT extra", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:10 GMT (unclosed", std::nullopt},
        {"Xyz, 21 Oct 2015 07:28:10 GMT", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_retry_after(c.text, kNow), c.expected);
    }
}

}  // namespace
}  // namespace qx::account
