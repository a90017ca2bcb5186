// Loading the SDK: run in a copy of a small probe program beside a frameworks folder
// laid out per case, since the bridge loads once per process and only from the folder
// beside its own executable.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "qx/testing/temp_dir.hpp"
#include "standin_fixture.hpp"

namespace qx::aoq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A temporary application folder: the probe and an empty "Frameworks" folder.
class AppFolder {
public:
    // Members are built in declaration order, so temp_ must stay declared before root_: root_
    // copies its path. The body in turn needs root_ set, since frameworks() is derived from it.
    AppFolder() : root_(temp_.path()) {
        // copy_file carries the permission bits over with the contents, so the copied probe can
        // still be executed.
        fs::copy_file(AOQ_TEST_PROBE, root_ / "probe");
        fs::create_directory(frameworks());
        // Sets the mode to exactly 0755, whatever the umask of the test run. Under a umask of 002
        // a new folder would be group-writable, and the bridge would refuse it in tests that
        // expect a load.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(frameworks(), fs::status(root_).permissions());
    }
    [[nodiscard]] fs::path root() const { return root_; }
    [[nodiscard]] fs::path frameworks() const { return root_ / "Frameworks"; }

    // Places `library` as "<dir>/<name>.framework/<name>".
    fs::path install(const fs::path& dir, const std::string& name, const fs::path& library) const {
        const fs::path folder = dir / (name + ".framework");
        fs::create_directories(folder);
        // create_directories is subject to the umask too, so the new folder takes over the mode of
        // the frameworks folder, 0755 unless a test changed it.
        fs::permissions(folder, fs::status(frameworks()).permissions());
        fs::copy_file(library, folder / name, fs::copy_options::overwrite_existing);
        return folder / name;
    }

    // The probe's output lines ("<status> <last error>"), loading each of `dirs` in turn.
    [[nodiscard]] std::vector<std::string> load(const std::vector<std::string>& dirs) const {
        std::string command = (root_ / "probe").string();
        // The quotes keep a folder with spaces together as one argument; a folder name must not
        // contain a single quote itself. With no folders the probe gets no arguments and calls
        // qxaq_load with a null folder.
        for (const auto& d : dirs) command += " '" + d + "'";
        FILE* out = ::popen(command.c_str(), "r");
        std::vector<std::string> lines;
        char line[4096];
        // A failed popen skips the loop and gives an empty result. A line longer than the buffer
        // would arrive as several entries.
        while (out != nullptr && ::fgets(line, sizeof line, out) != nullptr) {
            std::string text(line);
            // Strips just the newline. The probe prints a space after the status even without a
            // text, so a successful call stays "0 ".
            if (!text.empty() && text.back() == '\n') text.pop_back();
            lines.push_back(text);
        }
        // Waits for the probe to end. Its exit status is not looked at, so a probe that breaks off
        // early shows up as missing lines.
        if (out != nullptr) ::pclose(out);
        return lines;
    }

    // For a single folder: gives the first line, or a marker if the probe printed nothing, so that
    // a comparison fails with readable text instead of front() being called on an empty vector.
    [[nodiscard]] std::string load_one(const fs::path& dir) const {
        const auto lines = load({dir.string()});
        return lines.empty() ? std::string("<no output>") : lines.front();
    }

private:
    ::qx::testing::TempDir temp_;
    fs::path root_;
};

TEST(BridgeLoad, LoadsFromTheApplicationsFrameworksFolder) {
    AppFolder app;
    app.install(app.frameworks(), "AoqClientSdk", AOQ_TEST_SDK);
    // Without PluginOpus; a second call returns 0 at once, whatever it names.
    const auto lines = app.load({app.frameworks().string(), "/nonexistent"});
    EXPECT_THAT(lines, ::testing::ElementsAre("0 ", "0 "));
    // The same folder reached through another spelling is still the application's own.
    EXPECT_EQ(app.load_one(app.root() / "." / "Frameworks"), "0 ");
}

// The three arguments run in order within one probe process, so the same connect is refused before
// the load and succeeds after it.
TEST(BridgeLoad, NoSessionBeforeTheSdkIsLoaded) {
    AppFolder app;
    app.install(app.frameworks(), "AoqClientSdk", AOQ_TEST_SDK);
    EXPECT_THAT(app.load({"connect", app.frameworks().string(), "connect"}),
                ::testing::ElementsAre("-2 AOQ SDK not loaded", "0 ", "0 "));
}

TEST(BridgeLoad, NullFolderIsAnInvalidArgument) {
    AppFolder app;
    EXPECT_EQ(app.load({}), std::vector<std::string>{"-1 sdk_dir is NULL"});
}

TEST(BridgeLoad, FailuresReportUnavailable) {
    struct Case {
        const char* name;
        void (*arrange)(const AppFolder&);
        const char* prefix;   // of the probe's line
        const char* contains;
    };
    const Case cases[] = {
        {"no SDK", [](const AppFolder&) {}, "-2 AoqClientSdk: ", "No such file"},
        {"class missing",
         [](const AppFolder& a) { a.install(a.frameworks(), "AoqClientSdk", AOQ_TEST_SDK_WITHOUT_FRAME_CLASS); },
         "-2 class AoqAudioFrameData missing (SDK version?)", ""},
        {"plug-in unloadable",
         [](const AppFolder& a) {
             a.install(a.frameworks(), "AoqClientSdk", AOQ_TEST_SDK);
             a.install(a.frameworks(), "PluginOpus", AOQ_TEST_PROBE);  // an executable, not a library
         },
         "-2 PluginOpus: ", ""},
    };
    // Each case gets its own folder and its own probe process, so neither installed files nor a
    // loaded SDK carry over to the next.
    for (const auto& c : cases) {
        AppFolder app;
        c.arrange(app);
        const std::string line = app.load_one(app.frameworks());
        EXPECT_THAT(line, StartsWith(c.prefix)) << c.name;
        EXPECT_THAT(line, HasSubstr(c.contains)) << c.name;
    }
}

TEST(BridgeLoad, FailedClassCheckIsTriedAgain) {
    AppFolder app;
    app.install(app.frameworks(), "AoqClientSdk", AOQ_TEST_SDK_WITHOUT_FRAME_CLASS);
    // Both loads run in one process. Had the first attempt left the SDK marked as loaded, the
    // second would print "0 ", as a repeated call does in
    // LoadsFromTheApplicationsFrameworksFolder.
    const auto lines = app.load({app.frameworks().string(), app.frameworks().string()});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "-2 class AoqAudioFrameData missing (SDK version?)");
    EXPECT_EQ(lines[1], lines[0]);  // checked again, not remembered as loaded
}

TEST(BridgeLoad, RefusesCodeOutsideTheApplicationsOwnFolder) {
    AppFolder app;
    app.install(app.frameworks(), "AoqClientSdk", AOQ_TEST_SDK);
    const fs::path elsewhere = app.root() / "Elsewhere";
    fs::create_directory(elsewhere);
    // Installs the same library in the same layout, still below the application's root, so the
    // refusal turns on the folder's location and not on its contents.
    app.install(elsewhere, "AoqClientSdk", AOQ_TEST_SDK);
    EXPECT_THAT(app.load_one(elsewhere), StartsWith("-2 " + elsewhere.string() + " is not the application's frameworks folder"));
    EXPECT_THAT(app.load_one(fs::path(AOQ_TEST_SDK).parent_path().parent_path()), StartsWith("-2 "));
}

TEST(BridgeLoad, RefusesFoldersAndLibrariesOthersCanWrite) {
    struct Case {
        const char* name;
        std::string (*target)(const AppFolder&);  // what gets the extra write permission
        fs::perms extra;
        const char* expected;  // after "-2 "
    };
    const Case cases[] = {
        {"frameworks folder group-writable", [](const AppFolder& a) { return a.frameworks().string(); },
         fs::perms::group_write, ""},
        {"framework folder world-writable",
         [](const AppFolder& a) { return (a.frameworks() / "AoqClientSdk.framework").string(); },
         fs::perms::others_write, "AoqClientSdk: "},
        {"library group-writable",
         [](const AppFolder& a) { return (a.frameworks() / "AoqClientSdk.framework" / "AoqClientSdk").string(); },
         fs::perms::group_write, "AoqClientSdk: "},
        {"plug-in world-writable",
         [](const AppFolder& a) { return (a.frameworks() / "PluginOpus.framework" / "PluginOpus").string(); },
         fs::perms::others_write, "PluginOpus: "},
    };
    for (const auto& c : cases) {
        AppFolder app;
        app.install(app.frameworks(), "AoqClientSdk", AOQ_TEST_SDK);
        app.install(app.frameworks(), "PluginOpus", AOQ_TEST_SDK);  // any loadable library will do
        const std::string target = c.target(app);
        // Adds one bit and keeps the rest: 0755 with group_write becomes 0775. The default option
        // replaces the mode, which would take away the owner's access as well and could make the
        // load fail for another reason.
        fs::permissions(target, c.extra, fs::perm_options::add);
        // The message names the exact path that was changed. For the plug-in row it reads "-2
        // PluginOpus: <target> is writable by other users"; for the frameworks folder no library
        // name precedes the path.
        EXPECT_EQ(app.load_one(app.frameworks()), "-2 " + std::string(c.expected) + target + " is writable by other users")
            << c.name;
    }
}

TEST(BridgeLoad, RefusesALibraryOwnedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    AppFolder app;
    const fs::path library = app.install(app.frameworks(), "AoqClientSdk", AOQ_TEST_SDK);
    // The test runs as root here, so the probe's user id is 0 and the new owner 65534 differs from
    // it. The library's folders keep their owner, which pins the refusal to the file itself.
    ASSERT_EQ(::chown(library.c_str(), 65534, 65534), 0);
    EXPECT_EQ(app.load_one(app.frameworks()), "-2 AoqClientSdk: " + library.string() + " is owned by another user");
}

}  // namespace
}  // namespace qx::aoq::testing
