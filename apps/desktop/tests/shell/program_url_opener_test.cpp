/*
 * Checks two things about opening links through an external program: when the setting yields a
 * program path at all, and how ProgramUrlOpener hands over the link. The second part starts a real
 * shell script, which writes down what it received for the test to read back.
 */
#include "qx/desktop/shell/program_url_opener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qx/testing/eventually.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::desktop {
namespace {

TEST(ProgramUrlOpener, TheSettingCountsOnlyInDevelopmentBuildsAndAsAnAbsolutePath) {
    const struct {
        std::optional<std::string> setting;
        bool allowed;
        // The path expected after trimming, or nothing when the setting is unset, blank, relative
        // or not allowed.
        std::optional<std::string> program;
    } cases[] = {
        {"/opt/follow", true, "/opt/follow"},
        {"  /opt/follow \n", true, "/opt/follow"},
        {"/opt/follow", false, std::nullopt},
        {std::nullopt, true, std::nullopt},
        {"   ", true, std::nullopt},
        {"follow", true, std::nullopt},
        {"./follow", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const account::EnvReader env = [&](std::string_view name) -> std::optional<std::string> {
            return name == "QX_URL_OPENER" ? c.setting : std::nullopt;
        };
        EXPECT_EQ(url_opener_program(env, c.allowed), c.program) << c.setting.value_or("<unset>") << " " << c.allowed;
    }
}

TEST(ProgramUrlOpener, TheProgramGetsTheUrlAsItsOneArgument) {
    qx::testing::TempDir dir;
    const auto script = dir.path() / "opener";
    const auto seen = dir.path() / "seen";
    {
        std::ofstream out(script);
        // The script writes to a temporary name and renames it, so the file the test polls for
        // appears complete and never half written.
        out << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" << seen.string() << ".tmp\" && mv \"" << seen.string()
            << ".tmp\" \"" << seen.string() << "\"\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // A link with characters a shell would act on reaches the program as it is.
    const std::string url = "http://127.0.0.1:1/app/authorize?a=1&b=$(x);y";
    ASSERT_TRUE(ProgramUrlOpener(script.string()).open_url(url));
    ASSERT_TRUE(qx::testing::eventually([&] { return std::filesystem::exists(seen); }));
    std::ifstream in(seen);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The script prints its argument count first, so "1|" shows that the link was neither split
    // nor joined by other arguments.
    EXPECT_EQ(got, "1|" + url);

    EXPECT_FALSE(ProgramUrlOpener((dir.path() / "missing").string()).open_url(url));
}

}  // namespace
}  // namespace qx::desktop
