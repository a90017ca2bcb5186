// The header's field conversions: the time-zone name from the /etc/localtime link and the
// UTC timestamps.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qx/sync/header_fields.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::sync {
namespace {

// Everything after the marker has to look like a zone name; one wrong character refuses the whole
// name, and nothing is trimmed or repaired.
TEST(TimeZoneName, IsWhatFollowsTheFirstZoneinfoWhenItLooksLikeAZone) {
    const std::string longest(64, 'a');
    struct Case {
        std::string target;
        std::optional<std::string> name;
    };
    // The first "zoneinfo/" decides, so /a/zoneinfo/b/zoneinfo/UTC gives b/zoneinfo/UTC. Bytes
    // that are not UTF-8 do not matter before it, while a space, a dot or a ü after it gives no
    // name. 64 characters still pass and 65 do not.
    const Case cases[] = {
        {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
        {"/var/db/timezone/zoneinfo/America/New_York", "America/New_York"},
        {"/usr/share/zoneinfo/Etc/GMT+5", "Etc/GMT+5"},
        {"../usr/share/zoneinfo/Etc/GMT-14", "Etc/GMT-14"},
        {"/a/zoneinfo/b/zoneinfo/UTC", "b/zoneinfo/UTC"},
        {"\xff\xfe/zoneinfo/UTC", "UTC"},
        {"/usr/share/zoneinfo/" + longest, longest},
        {"/usr/share/zoneinfo/" + longest + "b", std::nullopt},
        {"/usr/share/zoneinfo/", std::nullopt},
        {"/usr/share/zoneinfo/Europe/Ber lin", std::nullopt},
        {"/usr/share/zoneinfo/posixrules.old", std::nullopt},
        {"/usr/share/zoneinfo/Europe/Zürich", std::nullopt},
        {"/etc/UTC", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(time_zone_name_from_target(c.target), c.name);
    }
}

// Only the text stored in a link is read, so the test does not need the Tokyo zone file to exist
// on the machine.
TEST(TimeZoneName, ReadsOnlyTheLinksOwnTarget) {
    qx::testing::TempDir dir;
    const auto linked = dir.path() / "localtime";
    std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", linked);
    EXPECT_EQ(time_zone_name_of_link(linked), "Asia/Tokyo");

    // A link to that link names no zone itself: the target is not followed further.
    const auto chained = dir.path() / "chained";
    std::filesystem::create_symlink(linked, chained);
    EXPECT_EQ(time_zone_name_of_link(chained), std::nullopt);

    // The file's own name contains "zoneinfo" to show that the path asked about is not searched. A
    // regular file and a missing path both give no name.
    const auto file = dir.path() / "zoneinfo-file";
    std::ofstream(file) << "TZif";
    EXPECT_EQ(time_zone_name_of_link(file), std::nullopt);
    EXPECT_EQ(time_zone_name_of_link(dir.path() / "missing"), std::nullopt);
}

TEST(UtcTimestampText, WritesRfc3339WithTheShortestFraction) {
    struct Case {
        std::int64_t ms;
        std::string text;
    };
    // Trailing zeros of the milliseconds are dropped: 120 ms is written .12, 1 ms keeps its
    // leading zeros as .001, and a whole second has no fraction. The last millisecond of the year
    // 9999 is the upper limit; one more, or a negative time, gives an empty text.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {123, "1970-01-01T00:00:00.123Z"},
        {100, "1970-01-01T00:00:00.1Z"},
        {120, "1970-01-01T00:00:00.12Z"},
        {1, "1970-01-01T00:00:00.001Z"},
        {1000, "1970-01-01T00:00:01Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {1700000000000, "2023-11-14T22:13:20Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, ""},
        {-1, ""},
        {INT64_MIN, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_timestamp_text(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace qx::sync
