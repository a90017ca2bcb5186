/*
 * Checks how a system settings URL is recognised, turned into the command line of an installed
 * settings program, and started as a separate process. The lookups run on temporary directories of
 * small shell scripts, whose paths are passed in as the search path, so the programs installed on
 * the machine play no part. A started script leaves its arguments in a file, and the tests wait
 * for that file to appear. URLs of other schemes are followed into a recording browser opener,
 * which shows both what was passed on and what was held back.
 */
#include "qx/desktop/shell/system_settings.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/testing/eventually.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_url_opener.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMicrophoneUrl = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
constexpr const char* kScreenUrl = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// A directory of stand-in settings programs: each writes its arguments into `<name>.args`.
struct FakePrograms {
    // Holds both the scripts and their `.args` files, so a FakePrograms object has to outlive any
    // script started from it.
    qx::testing::TempDir dir;

    // Returns the full path of the new script. With `executable` false the file has the same
    // content but no execute bit, so it exists on the path without being a usable program.
    fs::path add(const std::string& name, bool executable = true) {
        const fs::path path = dir.path() / name;
        // The script writes to a `.tmp` file and then renames it. args_of polls for the final
        // name, so it cannot pick up a file that exists but is still empty. The stream is a
        // temporary that closes at the end of this statement; on Linux, starting a script still
        // open for writing could fail.
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << (dir.path() / (name + ".args")).string() << ".tmp'\n"
                            << "mv '" << (dir.path() / (name + ".args")).string() << ".tmp' '"
                            << (dir.path() / (name + ".args")).string() << "'\n";
        fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        return path;
    }
    [[nodiscard]] std::string path_value() const { return dir.path().string(); }
    // The arguments the program was started with, once it has run.
    [[nodiscard]] std::optional<std::string> args_of(const std::string& name) const {
        const fs::path file = dir.path() / (name + ".args");
        // The script runs in its own process and may not be finished when the opener returns,
        // hence the polling. A script that does not run in time gives nullopt rather than a hang.
        if (!qx::testing::eventually([&] { return fs::exists(file); })) return std::nullopt;
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST(SystemSettings, UrlsAndPanes) {
    EXPECT_TRUE(is_system_settings_url(kMicrophoneUrl));
    // The scheme is compared without regard to case, but it has to stand at the very start and
    // include its colon, as the two refusals below show.
    EXPECT_TRUE(is_system_settings_url("X-Apple.SystemPreferences:x"));
    EXPECT_FALSE(is_system_settings_url("https://x-apple.systempreferences:"));
    EXPECT_FALSE(is_system_settings_url("x-apple.systempreferences"));
    EXPECT_EQ(settings_pane(kMicrophoneUrl), "Privacy_Microphone");
    EXPECT_EQ(settings_pane(kScreenUrl), "Privacy_ScreenCapture");
    // Without a `?` there is no pane name, and the result is an empty string. settings_command
    // treats that like any pane other than the microphone.
    EXPECT_EQ(settings_pane("x-apple.systempreferences:com.apple.preference.security"), "");
}

// The microphone pane opens the sound settings, every other pane the privacy settings;
// the first known program installed wins, and only absolute, executable entries count.
TEST(SystemSettings, FirstKnownProgramOnPath) {
    FakePrograms bin;
    FakePrograms other;
    const std::string gnome = bin.add("gnome-control-center").string();
    const std::string mixer = other.add("pavucontrol").string();
    // Present but not executable, so it must not be chosen, even once it is the last candidate
    // left in this directory.
    bin.add("systemsettings", false);

    // The mixer's directory comes first here, yet gnome-control-center is expected below: the
    // order of the known programs outranks the order of directories on the path.
    const std::string both = other.path_value() + ":" + bin.path_value();
    using Argv = std::vector<std::string>;
    EXPECT_EQ(settings_command("Privacy_Microphone", both), Argv({gnome, "sound"}));
    EXPECT_EQ(settings_command("Privacy_ScreenCapture", both), Argv({gnome, "privacy"}));
    EXPECT_EQ(settings_command("", both), Argv({gnome, "privacy"}));
    EXPECT_EQ(settings_command("Privacy_Microphone", other.path_value()), Argv({mixer}));
    // pavucontrol is a candidate for sound alone, so with nothing else installed the screen
    // capture pane has no command.
    EXPECT_EQ(settings_command("Privacy_ScreenCapture", other.path_value()), std::nullopt);
    // A non-executable file is passed over; relative and empty entries are never searched.
    EXPECT_EQ(settings_command("Privacy_Microphone", "::relative/bin:" + bin.path_value()), Argv({gnome, "sound"}));
    // Leaves the directory with just the non-executable systemsettings, so the nullopt below shows
    // that the missing execute bit rules it out.
    fs::remove(gnome);
    EXPECT_EQ(settings_command("Privacy_Microphone", bin.path_value()), std::nullopt);
    EXPECT_EQ(settings_command("Privacy_Microphone", ""), std::nullopt);
}

TEST(SystemSettings, OpenerStartsTheProgramOrOnlyLogs) {
    FakePrograms bin;
    auto browser = std::make_shared<qx::testing::RecordingUrlOpener>();
    qx::testing::LogCapture logs;

    // Nothing installed: logged, not an error, and the browser is not asked.
    SystemSettingsUrlOpener bare(browser, bin.path_value());
    EXPECT_TRUE(bare.open_url(kScreenUrl).has_value());
    ASSERT_EQ(logs.find("no settings program for system settings pane").size(), 1U);
    // The log entry names the pane, which is what remains of the request when no program can show
    // it.
    EXPECT_EQ(*logs.find("no settings program for system settings pane")[0].field("pane"), "Privacy_ScreenCapture");

    bin.add("gnome-control-center");
    SystemSettingsUrlOpener opener(browser, bin.path_value());
    EXPECT_TRUE(opener.open_url(kMicrophoneUrl).has_value());
    // The newline comes from `echo` in the script; the program itself was given the single
    // argument `sound`.
    EXPECT_EQ(bin.args_of("gnome-control-center"), "sound\n");
    EXPECT_TRUE(browser->urls().empty());

    // Every other URL goes to the browser, with its refusal.
    EXPECT_TRUE(opener.open_url("https://example.org/a").has_value());
    // From here the recorder answers with this error but still records the URL, which is why `/b`
    // appears in the list below along with `/a`.
    browser->refuse("no default browser");
    EXPECT_EQ(opener.open_url("https://example.org/b"), std::unexpected(std::string("no default browser")));
    EXPECT_EQ(browser->urls(), (std::vector<std::string>{"https://example.org/a", "https://example.org/b"}));
}

TEST(SystemSettings, SpawnRefusesAnEmptyCommandAndReportsAProgramThatCannotStart) {
    EXPECT_EQ(spawn_detached({}), std::unexpected(std::string("empty command line")));
    // The path does not exist, so the failure arises when the program is to be started. The caller
    // must get the system's error text back, not a success for a child process that ran nothing.
    EXPECT_EQ(spawn_detached({"/nonexistent/qx-no-such-program", "sound"}),
              std::unexpected(std::string("No such file or directory")));
}

}  // namespace
}  // namespace qx::desktop
