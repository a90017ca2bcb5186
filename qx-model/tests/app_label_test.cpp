// The application label that both the metered session's open and the meeting header send.

#include <string>

#include <gtest/gtest.h>

#include "qx/model/app_label.hpp"

namespace qx {
namespace {

TEST(AppLabel, KeepsLowerCaseAsciiLettersAndDigitsUpToThirtyTwo) {
    struct Case {
        std::string name;
        std::string label;
    };
    const Case cases[] = {
        {"Microsoft Teams", "microsoftteams"},
        {"zoom.us 5.0", "zoomus50"},
        {"", ""},
        {"会议", ""},
        {"ÄBC", "bc"},
        {"\u212A", "k"},  // KELVIN SIGN lower-cases to an ASCII k
        {std::string("abcdefghij") + "ABCDEFGHIJ" + "0123456789" + "klmnopqrst", "abcdefghijabcdefghij0123456789kl"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_label(c.name), c.label) << c.name;
}

}  // namespace
}  // namespace qx
