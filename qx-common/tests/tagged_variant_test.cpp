/*
 * Checks a record type that holds one of several kinds: building it from a kind, asking which it
 * holds, reading the kind's fields through std::get, and comparing.
 */
#include "qx/tagged_variant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace qx {
namespace {

// The kinds sit in a struct of their own because they must be declared before Report can name them
// as template arguments of its base. Report also inherits this struct, which makes Report::Failed
// a valid name.
struct ReportKinds {
    struct Failed {
        std::string why;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Done {
        friend bool operator==(const Done&, const Done&) = default;
    };
};
struct Report : ReportKinds, TaggedVariant<ReportKinds::Failed, ReportKinds::Done> {
    using TaggedVariant::TaggedVariant;
};

TEST(TaggedVariant, TakesEachKindImplicitlyAndTellsWhichItHolds) {
    const Report failed = Report::Failed{"disk full"};
    const Report done = Report::Done{};
    EXPECT_TRUE(failed.is<Report::Failed>());
    EXPECT_FALSE(failed.is<Report::Done>());
    EXPECT_TRUE(done.is<Report::Done>());
    EXPECT_EQ(std::get<Report::Failed>(failed.value).why, "disk full");
    // A default-made record holds the first kind.
    EXPECT_TRUE(Report().is<Report::Failed>());
    // The kinds convert; what makes none of them does not.
    static_assert(std::is_convertible_v<Report::Done, Report>);
    static_assert(!std::is_constructible_v<Report, int>);
}

TEST(TaggedVariant, ComparesByKindAndThenByFields) {
    const std::vector<Report> reports = {Report::Failed{"a"}, Report::Done{}};
    // The extra parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(reports, (std::vector<Report>{Report::Failed{"a"}, Report::Done{}}));
    EXPECT_NE(Report(Report::Failed{"a"}), Report(Report::Failed{"b"}));
    EXPECT_NE(Report(Report::Failed{}), Report(Report::Done{}));
    EXPECT_TRUE(reports[1] == Report::Done{});  // the kind converts for the comparison
}

}  // namespace
}  // namespace qx
