#include "qx/desktop/vmic/driver_installer.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "qx/desktop/update/version_compare.hpp"
#include "qx/desktop/vmic/bundle_digest.hpp"
#include "qx/desktop/vmic/plist_reader.hpp"
#include "qx/sha256.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::desktop {
namespace {

namespace fs = std::filesystem;
using qx::testing::LogCapture;
using qx::testing::TempDir;
using Level = qx::log::Level;

// Missing pieces count as 0, and so does a piece that is no plain number. In "1.x" against "1.1"
// the second pieces are 0 and 1, so the result is less; "2.0b" has second piece 0 and equals
// "2.0". Spaces around a piece and one leading plus sign are accepted.
TEST(VersionCompare, ComparesDottedNumbersPieceByPiece) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering want;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", std::strong_ordering::equal},
        {"1.9", "1.10", std::strong_ordering::less},
        {"1.2.1", "1.2", std::strong_ordering::greater},
        {"1.x", "1.1", std::strong_ordering::less},
        {"2.0b", "2.0", std::strong_ordering::equal},
        {" 1.2 ", "1.2", std::strong_ordering::equal},
        {"1. 3", "1.3", std::strong_ordering::equal},
        {"+1.+2", "1.2", std::strong_ordering::equal},
        {"-1", "0", std::strong_ordering::equal},
        {"1..2", "1.0.2", std::strong_ordering::equal},
        {"1.2.", "1.2", std::strong_ordering::equal},
        {"", "0", std::strong_ordering::equal},
        {"18446744073709551615", "18446744073709551614", std::strong_ordering::greater},
        {"18446744073709551616", "1", std::strong_ordering::less},  // overflow reads as 0
        {"0.1.9", "0.2.0", std::strong_ordering::less},
    };
    // The pair is compared in the listed order only, so a case that should also hold the other way
    // round needs its own row.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.want);
    }
    // One plus sign is taken off and digits must follow: "++1" leaves "+1" and "+" leaves nothing,
    // so both read as 0.
    EXPECT_EQ(parse_version_component("++1"), 0u);
    EXPECT_EQ(parse_version_component("+"), 0u);
    EXPECT_EQ(parse_version_component("\u00A07\u2003"), 7u);  // Unicode white space trimmed
}

// Puts the body inside the top-level dict without escaping or checking it, so that cases can pass
// entities, comments and broken markup straight to the reader.
std::string plist_with(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
)" + body + "\n</dict>\n</plist>\n";
}

// The value counts only when the key stands directly in the top-level dict and a string element
// follows it. Malformed input gives no value at all, even where the wanted text came before the
// mistake, as with the mismatched closing tag.
TEST(PlistReader, FindsTheTopLevelStringOnly) {
    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::string> want;
    };
    // The entity case hides a letter of the key itself: &#86; is "V", so the key must be decoded
    // before it is compared. In its value, &#x41; becomes "A", which gives "1&2A<".
    const Case cases[] = {
        {"plain", plist_with("<key>CFBundleVersion</key>\n<string>0.1.9</string>"), "0.1.9"},
        {"after other keys and nested values",
         plist_with("<key>A</key><dict><key>CFBundleVersion</key><string>9</string></dict>"
                    "<key>B</key><array><string>x</string></array><key>C</key><true/>"
                    "<key>CFBundleVersion</key><string>1.2</string>"),
         "1.2"},
        {"entities", plist_with("<key>CFBundle&#86;ersion</key><string>1&amp;2&#x41;&lt;</string>"), "1&2A<"},
        {"comment and CDATA", plist_with("<!-- <key>CFBundleVersion</key> --><key>CFBundleVersion</key>"
                                         "<string><![CDATA[3&4]]></string>"),
         "3&4"},
        {"only nested", plist_with("<key>X</key><dict><key>CFBundleVersion</key><string>9</string></dict>"),
         std::nullopt},
        {"not a string", plist_with("<key>CFBundleVersion</key><integer>3</integer>"), std::nullopt},
        {"self-closing value", plist_with("<key>CFBundleVersion</key><true/>"), std::nullopt},
        {"missing", plist_with("<key>CFBundleName</key><string>x</string>"), std::nullopt},
        {"mismatched tags", plist_with("<key>CFBundleVersion</key><string>1</strin>"), std::nullopt},
        {"unknown entity", plist_with("<key>CFBundleVersion</key><string>&bogus;</string>"), std::nullopt},
        {"unterminated", "<plist><dict><key>CFBundleVersion</key><string>1", std::nullopt},
        {"wrong root", "<dict><key>CFBundleVersion</key><string>1</string></dict>", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plist_top_level_string(c.xml, "CFBundleVersion"), c.want);
    }
}

TEST(PlistReader, RefusesDeepNestingWithoutRecursing) {
    // The 100000 arrays are never closed, so no value is the right answer in any event. The point
    // is that the call returns: a reader using a stack frame for each level could run out of stack
    // here.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<array>";
    EXPECT_EQ(plist_top_level_string(plist_with("<key>X</key>" + deep), "CFBundleVersion"), std::nullopt);
}

// Writes a bundle with this CFBundleVersion (none: without the key).
void make_bundle(const fs::path& dir, std::optional<std::string> version) {
    // Existing folders are kept and the two files below are overwritten, but other files in the
    // bundle stay. Tests that need a fresh bundle remove the old one first.
    fs::create_directories(dir / "Contents" / "MacOS");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before anything digests or copies it.
    std::ofstream(dir / "Contents" / "Info.plist")
        << plist_with(version ? "<key>CFBundleVersion</key><string>" + *version + "</string>"
                              : std::string("<key>CFBundleName</key><string>QXVirtualMic</string>"));
    std::ofstream(dir / "Contents" / "MacOS" / "QXVirtualMic") << "plug-in code";
}

// Gives an empty string when the file cannot be opened, so a comparison with expected text fails
// instead of throwing.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fake elevated runner: answers with a scripted outcome, or runs the command as it is.
class FakeRunner final : public ElevatedRunner {
public:
    // While this is set, no command runs and before_run is not called; leave it empty in tests
    // that need the real script.
    std::optional<ElevatedOutcome> scripted;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> prompts;
    std::vector<std::string> inputs;
    std::function<void()> before_run;  // what happens between the application's check and the run
    ElevatedOutcome run(const std::vector<std::string>& argv, const std::string& input,
                        const std::string& prompt) override {
        // The request is recorded before any outcome is chosen, so an empty list of calls proves
        // that the installer stopped before asking for elevation.
        calls.push_back(argv);
        prompts.push_back(prompt);
        inputs.push_back(input);
        if (scripted) return *scripted;
        // By now the installer has finished its own checks, so a change made here falls between
        // the check and the use.
        if (before_run) before_run();
        // As pkexec after the authentication: the command's own ending.
        return pkexec_outcome(run_child(argv, input));
    }
};

// Fixture with a resources folder, which carries the bundle and the script, and a plug-in folder,
// which receives the install. Both lie in a temporary directory, so the script needs no root
// rights. Coroutines are driven by the inherited pump through run, start and pump_until.
class DriverTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    void SetUp() override {
        fs::create_directories(resources());
        fs::create_directories(plugin_dir());
    }
    fs::path resources() const { return tmp.path() / "share" / "orvandelle"; }
    fs::path plugin_dir() const { return tmp.path() / "HAL"; }
    fs::path carried() const { return resources() / "drivers" / "QXVirtualMic.driver"; }
    fs::path installed() const { return plugin_dir() / "QXVirtualMic.driver"; }

    // The application's resources with the real installer script and a carried bundle.
    void carry(std::optional<std::string> version = "0.1.9") {
        make_bundle(carried(), std::move(version));
        fs::copy_file(fs::path(QX_DESKTOP_RESOURCES) / "install-virtual-mic.sh", resources() / "install-virtual-mic.sh");
    }

    // Without an argument, the expected digest is taken from the carried bundle as it is at this
    // moment, so changes made earlier are accepted. A test that expects a refusal must take the
    // digest before the change and pass it in.
    std::shared_ptr<DriverInstaller> installer(std::string digest = "") {
        if (digest.empty() && fs::exists(carried())) digest = *bundle_digest(carried());
        return std::make_shared<DriverInstaller>(DriverConfig{
            .plugin_dir = plugin_dir(),
            .resources = [this]() -> std::expected<fs::path, std::string> { return resources(); },
            .expected_digest = digest,
            .expected_script_digest = script_digest(),
            .runner = runner,
        });
    }
    // Builds a new installer for each call, so the answer comes from the files on disk and not
    // from anything an earlier installer remembered.
    DriverStatus status() { return run(installer()->status()); }
    // Reads the script from the source resources, not from the copy in the temporary folder. A
    // change to the copy therefore shows as a mismatch.
    static std::string script_digest() {
        std::ifstream in(fs::path(QX_DESKTOP_RESOURCES) / "install-virtual-mic.sh", std::ios::binary);
        return Sha256::hex(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    // Also uses a new installer each time, so it cannot show that two installs exclude each other;
    // that test keeps one installer of its own.
    std::expected<bool, AppError> install(const std::string& prompt = "Orvandelle wants to install its microphone") {
        return run(installer()->install(prompt));
    }

    TempDir tmp;
    // Shared by all installers the fixture makes, so the recorded calls add up over a whole test.
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
};

// A reinstall is wanted only when both sides give a version and the installed one is lower. An
// installed bundle without a version counts as "0": lower than "0.1.9", but equal to "0.0". A
// carried bundle without a version leaves nothing to compare, so the answer is false.
TEST_F(DriverTest, StatusComparesInstalledAndCarriedVersions) {
    struct Case {
        const char* name;
        std::optional<std::optional<std::string>> installed;  // none: not installed; inner none: no version
        std::optional<std::optional<std::string>> carried;
        DriverStatus want;
    };
    using S = std::optional<std::string>;
    const Case cases[] = {
        {"nothing installed", std::nullopt, S("0.1.9"), {std::nullopt, "0.1.9", false}},
        {"older installed", S("0.1.8"), S("0.1.9"), {"0.1.8", "0.1.9", true}},
        {"same installed", S("0.1.9"), S("0.1.9"), {"0.1.9", "0.1.9", false}},
        {"newer installed", S("1.10"), S("1.9"), {"1.10", "1.9", false}},
        {"installed without version", S(), S("0.1.9"), {"0", "0.1.9", true}},
        {"installed without version, carried zeros", S(), S("0.0"), {"0", "0.0", false}},
        {"installed without version, nothing carried", S(), std::nullopt, {"0", std::nullopt, false}},
        {"carried without version", S("0.1.0"), S(), {"0.1.0", std::nullopt, false}},
        {"white space around versions", S(" 1.2 "), S("1.2.0"), {"1.2", "1.2.0", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are cleared first, because a bundle left from the previous case would be
        // taken for this one's.
        fs::remove_all(installed());
        fs::remove_all(resources() / "drivers");
        if (c.installed) make_bundle(installed(), *c.installed);
        if (c.carried) make_bundle(carried(), *c.carried);
        EXPECT_EQ(status(), c.want);
    }
}

TEST_F(DriverTest, StatusEdgesOfTheBundleLookup) {
    // A regular file at the installed path is no installed plug-in.
    std::ofstream(installed()) << "not a bundle";
    fs::create_directories(resources() / "drivers");
    std::ofstream(resources() / "drivers" / "Plain.driver") << "a file, not a folder";
    fs::create_directories(resources() / "drivers" / ".driver");  // no extension at all
    fs::create_directories(resources() / "drivers" / "QX.DRIVER");  // extension compared exactly
    // None of the four entries made above counts as a plug-in, so both versions stay empty.
    EXPECT_EQ(status(), (DriverStatus{std::nullopt, std::nullopt, false}));

    // A folder reached through a link counts.
    fs::remove(installed());
    make_bundle(tmp.path() / "elsewhere.driver", "0.1.0");
    // The link has the plug-in's name while its target is called something else, so the lookup
    // must go by the name in the plug-in folder.
    fs::create_directory_symlink(tmp.path() / "elsewhere.driver", installed());
    make_bundle(carried(), "0.1.9");
    EXPECT_EQ(status(), (DriverStatus{"0.1.0", "0.1.9", true}));

    // The ordered JSON type keeps the keys in the order they were added, which lets the whole text
    // be compared. Absent versions must appear as null and not be left out.
    nlohmann::ordered_json j = status();
    EXPECT_EQ(j.dump(), R"({"installedVersion":"0.1.0","bundledVersion":"0.1.9","needsReinstall":true})");
    nlohmann::ordered_json empty = DriverStatus{};
    EXPECT_EQ(empty.dump(), R"({"installedVersion":null,"bundledVersion":null,"needsReinstall":false})");
}

// The same failure is treated in two ways: status still reports the installed version and shows
// nothing carried, while install gives an error holding the reason.
TEST_F(DriverTest, UnresolvedResourcesMeanNothingCarried) {
    make_bundle(installed(), "0.1.0");
    DriverInstaller unresolved(DriverConfig{
        .plugin_dir = plugin_dir(),
        .resources = []() -> std::expected<fs::path, std::string> { return std::unexpected("no resource folder"); },
        .runner = runner});
    EXPECT_EQ(run(unresolved.status()), (DriverStatus{"0.1.0", std::nullopt, false}));
    const auto r = run(unresolved.install("p"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (AppError{"internal", "resource dir: no resource folder"}));
}

TEST_F(DriverTest, InstallRunsTheRealScriptWithEachPathAsOneArgument) {
    carry("0.1.9");
    make_bundle(installed(), "0.1.0");
    LogCapture logs;
    // The prompt holds quotes and a command substitution. It must reach the runner unchanged, as
    // plain text that no shell expands.
    const auto r = install("Allow the \"microphone\"; $(touch /tmp/x)");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(*r);
    ASSERT_EQ(runner->calls.size(), 1u);
    // The shell reads the checked script from its standard input.
    EXPECT_EQ(runner->calls[0], (std::vector<std::string>{"/bin/sh", "-s", "--", carried().string(),
                                                          plugin_dir().string(), *bundle_digest(carried())}));
    EXPECT_EQ(Sha256::hex(runner->inputs[0]), script_digest());
    EXPECT_EQ(runner->prompts[0], "Allow the \"microphone\"; $(touch /tmp/x)");
    EXPECT_EQ(status(), (DriverStatus{"0.1.9", "0.1.9", false}));
    // The staging folder is gone; only the installed bundle remains.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(plugin_dir())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"QXVirtualMic.driver"});
    const auto lines = logs.find("virtual microphone installed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::info);
    ASSERT_NE(lines[0].field("driver"), nullptr);
    EXPECT_EQ(*lines[0].field("driver"), carried().string());
}

// A cancel is an ordinary result of false, not an error, so callers can tell a user's refusal from
// a failure. A failed run and one that never started both give an error, with different prefixes.
TEST_F(DriverTest, InstallOutcomesOfTheElevatedRun) {
    // The bundle and script must be in place even though the outcomes are scripted, since install
    // checks them before it calls the runner.
    carry();
    struct Case {
        const char* name;
        ElevatedOutcome outcome;
        std::expected<bool, AppError> want;
        Level level;
        const char* log;
    };
    const Case cases[] = {
        {"success", {ElevatedOutcome::Kind::done, {}}, true, Level::info, "virtual microphone installed"},
        {"cancelled", {ElevatedOutcome::Kind::cancelled, {}}, false, Level::info,
         "virtual microphone install canceled by the user"},
        {"failed", {ElevatedOutcome::Kind::failed, "cp: no space left"},
         std::unexpected(AppError{"internal", "driver install failed: cp: no space left"}), Level::warn,
         "virtual microphone install failed"},
        {"not started", {ElevatedOutcome::Kind::not_started, "No such file or directory"},
         std::unexpected(AppError{"internal", "pkexec: No such file or directory"}), Level::warn, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        runner->scripted = c.outcome;
        EXPECT_EQ(install(), c.want);
        // A null log text means that the case makes no claim about the log.
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.level, "qx_desktop_lib::driver", c.log));
        }
    }
    // Holds after the "success" case too, because a scripted outcome runs no command.
    EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(DriverTest, PkexecEndingsMapToOutcomes) {
    const auto ended = [](int code, std::string err = {}) {
        ChildResult r;
        // Builds a raw wait status as waitpid would give it: an exit code with signal 0 here, and
        // code 0 with signal 9 further down for a killed child.
        r.wait_status = W_EXITCODE(code, 0);
        r.err = std::move(err);
        return r;
    };
    EXPECT_EQ(pkexec_outcome(ended(0)).kind, ElevatedOutcome::Kind::done);
    EXPECT_EQ(pkexec_outcome(ended(126)).kind, ElevatedOutcome::Kind::cancelled);
    // 127 is a failure and not a cancel, and the child's error text is trimmed before it is kept:
    // "  Not authorized\n" becomes "Not authorized".
    const auto failed = pkexec_outcome(ended(127, "  Not authorized\n"));
    EXPECT_EQ(failed.kind, ElevatedOutcome::Kind::failed);
    EXPECT_EQ(failed.error, "Not authorized");
    // A child killed by a signal has no exit code of its own. It must not pass for success merely
    // because the code part of its status is 0.
    ChildResult signalled;
    signalled.wait_status = W_EXITCODE(0, 9);
    EXPECT_EQ(pkexec_outcome(signalled).kind, ElevatedOutcome::Kind::failed);
    ChildResult missing;
    missing.start_error = "No such file or directory";
    EXPECT_EQ(pkexec_outcome(missing).kind, ElevatedOutcome::Kind::not_started);
    // The real runner reports a missing pkexec as not started.
    EXPECT_EQ(PkexecRunner("/nonexistent/pkexec").run({"/bin/true"}, "", "p").kind, ElevatedOutcome::Kind::not_started);
}

// The bundle changes after the application checked it and before root copies it: the
// script checks its own copy, refuses it and installs nothing.
TEST_F(DriverTest, TheScriptInstallsOnlyTheCopyItChecked) {
    carry();
    make_bundle(installed(), "0.1.0");
    // Runs inside the fake runner, after the application's digest check has passed, so only the
    // script's own check can catch the change.
    runner->before_run = [&] { std::ofstream(carried() / "Contents" / "MacOS" / "QXVirtualMic") << "swapped in"; };
    LogCapture logs;
    const auto r = install();
    ASSERT_FALSE(r.has_value());
    // The part after the colon is the script's own error text, which shows that the script refused
    // and not the application.
    EXPECT_EQ(r.error(), AppError::internal("driver install failed: the plug-in bundle does not match this build"));
    EXPECT_EQ(status().installed_version, "0.1.0");  // the old plug-in stays
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(plugin_dir())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"QXVirtualMic.driver"});  // no staging folder left behind
}

// The installer script is replaced after the application checked it and before root runs
// it: what runs is the script that was checked, never the replacement.
TEST_F(DriverTest, RootRunsTheScriptThatWasChecked) {
    carry();
    const auto script = resources() / "install-virtual-mic.sh";
    const auto marker = tmp.path() / "ran-the-replacement";
    runner->before_run = [&] {
        // The replacement is written beside the script and renamed over it, so the path leads to a
        // new file at once. An installer that had the shell open the path again would run it and
        // leave the marker.
        const auto swapped = resources() / "swapped.sh";
        std::ofstream(swapped) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
        fs::rename(swapped, script);
    };
    const auto r = install();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(*r);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(status().installed_version, "0.1.9");
    // No path of a file anyone could change meanwhile is on the command line.
    ASSERT_EQ(runner->calls.size(), 1u);
    for (const auto& arg : runner->calls[0]) EXPECT_NE(arg, script.string());
}

// The script's own failures never end with pkexec's 126 (dismissed) or 127 (refused),
// whatever a command inside it ends with: a failing install is never read as a cancel.
TEST_F(DriverTest, TheScriptsFailuresAreNotPkexecsStatuses) {
    // Here the script is run by its path through run_child, without the installer, so that its own
    // exit codes can be seen.
    carry();
    const auto script = (resources() / "install-virtual-mic.sh").string();
    const auto digest = *bundle_digest(carried());
    // A `cp` that cannot be executed (the shell ends such a command with 126), and one
    // that is missing (127).
    const fs::path tools = tmp.path() / "tools";
    fs::create_directories(tools);
    // This folder becomes the whole PATH, so it needs links to the other tools; otherwise a
    // missing one could end the script before it reaches cp.
    for (const char* tool : {"mkdir", "mktemp", "basename", "rm", "chmod"}) {
        fs::create_symlink(fs::path("/bin") / tool, tools / tool);
    }
    std::ofstream(tools / "cp") << "#!/bin/sh\n";
    // Read and write but no execute permission: the shell finds this cp and cannot run it, which
    // it reports as 126.
    fs::permissions(tools / "cp", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
    };
    // The script's own codes are 1 for a command that failed, 2 for bad arguments and 3 for a
    // digest that does not match. Each must map to a failure, with a message on standard error.
    const Case cases[] = {
        {"cp not executable", {"/usr/bin/env", "PATH=" + tools.string(), "/bin/sh", script, carried().string(),
                               plugin_dir().string(), digest}, 1},
        {"no digest", {"/bin/sh", script, carried().string(), plugin_dir().string()}, 2},
        {"wrong digest", {"/bin/sh", script, carried().string(), plugin_dir().string(), std::string(64, '0')}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_child(c.argv);
        EXPECT_EQ(r.exit_code(), c.status) << r.err;
        EXPECT_EQ(pkexec_outcome(r).kind, ElevatedOutcome::Kind::failed);
        EXPECT_FALSE(r.err.empty());
    }
    // With cp gone the shell's own status is 127, and the script must turn that into 1 as well.
    fs::remove(tools / "cp");
    const auto r = run_child(
        {"/usr/bin/env", "PATH=" + tools.string(), "/bin/sh", script, carried().string(), plugin_dir().string(), digest});
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_FALSE(fs::exists(installed()));
}

// The old plug-in has been moved aside and the new one fails to move in: the old one is
// put back, and the staging folder goes only once it no longer holds it.
TEST_F(DriverTest, AFailedMoveIntoPlacePutsThePreviousPlugInBack) {
    carry("0.1.9");
    make_bundle(installed(), "0.1.0");
    // This file exists only in the old bundle. Finding it afterwards proves that the very same
    // folder came back, not just one with the same version.
    std::ofstream(installed() / "Contents" / "previous-only") << "kept";
    // An `mv` that fails on its second call (the move into place) and works otherwise.
    const fs::path tools = tmp.path() / "tools";
    fs::create_directories(tools);
    // Each mv is a new process, so the count is kept in a file beside the tool. Call 1 moves the
    // old plug-in aside, call 2 fails, and later calls, such as the one that puts the old one
    // back, go to the real mv. A change to the number or order of moves in the script means
    // changing the 2 here.
    std::ofstream(tools / "mv") << "#!/bin/sh\n"
                                   "n=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$0.count\"\n"
                                   "if [ $n -eq 2 ]; then echo 'mv: no space left on device' >&2; exit 1; fi\n"
                                   "exec /bin/mv \"$@\"\n";
    fs::permissions(tools / "mv", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The tools folder stands first in PATH, so its mv hides the real one while the other commands
    // are still found in the usual places.
    const auto r = run_child({"/usr/bin/env", "PATH=" + tools.string() + ":" + (path ? path : "/usr/bin:/bin"), "/bin/sh",
                              (resources() / "install-virtual-mic.sh").string(), carried().string(),
                              plugin_dir().string(), *bundle_digest(carried())});
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_NE(r.err.find("no space left"), std::string::npos) << r.err;
    EXPECT_EQ(status().installed_version, "0.1.0");
    EXPECT_EQ(read_text(installed() / "Contents" / "previous-only"), "kept");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(plugin_dir())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"QXVirtualMic.driver"});  // no staging folder left behind
}

TEST_F(DriverTest, AChangedBundleIsRefusedBeforeAnythingRuns) {
    carry();
    // Taken before any change and passed to each installer below; the fixture's default would
    // digest the changed bundle and accept it.
    const auto recorded = *bundle_digest(carried());
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The three changes cover what the digest must take in: the content of a file, the set of
    // files, and the execute bit of a file whose content stays the same.
    const Case cases[] = {
        {"code changed", [&] { std::ofstream(carried() / "Contents" / "MacOS" / "QXVirtualMic") << "other code"; }},
        {"file added", [&] { std::ofstream(carried() / "Contents" / "extra") << "x"; }},
        {"made executable",
         [&] { fs::permissions(carried() / "Contents" / "Info.plist", fs::perms::owner_exec, fs::perm_options::add); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(carried());
        make_bundle(carried(), "0.1.9");
        // Makes sure that a rebuilt bundle has the recorded digest again, so the refusal below can
        // only come from this case's change.
        ASSERT_EQ(*bundle_digest(carried()), recorded);
        c.change();
        const auto r = run(installer(recorded)->install("p"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), AppError::internal("the bundled driver does not match this build"));
    }
    // A changed installer script is refused the same way.
    fs::remove_all(carried());
    make_bundle(carried(), "0.1.9");
    std::ofstream(resources() / "install-virtual-mic.sh", std::ios::app) << "\nexit 3\n";
    const auto r = run(installer(recorded)->install("p"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AppError::internal("the driver installer does not match this build"));
    EXPECT_TRUE(runner->calls.empty());
}

// The install puts the bundle in place under its name: only QXVirtualMic.driver is the
// plug-in. A carried bundle named otherwise is refused before anything is asked, and the
// script run on a renamed copy refuses it; another vendor's plug-in stays as it was,
// through an install of ours too.
TEST_F(DriverTest, OnlyThePlugInOfItsOwnNameIsInstalled) {
    const fs::path vendor = plugin_dir() / "Vendor.driver";
    make_bundle(vendor, "7.0");
    std::ofstream(vendor / "Contents" / "mark") << "the other vendor's";
    // Compared again after each attempt, to show that the other plug-in is untouched in content as
    // well as still present.
    const auto vendor_digest = *bundle_digest(vendor);

    // Carried under another name, with the digest the build recorded for it.
    fs::create_directories(resources() / "drivers");
    make_bundle(resources() / "drivers" / "Vendor.driver", "0.1.9");
    fs::copy_file(fs::path(QX_DESKTOP_RESOURCES) / "install-virtual-mic.sh", resources() / "install-virtual-mic.sh");
    const auto renamed = resources() / "drivers" / "Vendor.driver";
    // The digest passed in matches this bundle, so the refusal can only be due to its name. It is
    // reported as a missing driver, the same as when nothing is carried.
    auto r = run(installer(*bundle_digest(renamed))->install("p"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "audio.driver_missing");
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_EQ(status().bundled_version, std::nullopt);

    // The script itself, run as the application runs it, on the renamed copy.
    const auto script = (resources() / "install-virtual-mic.sh").string();
    // The renamed copy has the same name as the plug-in already installed beside it, so a script
    // that went by the given name would replace version 7.0 there.
    const auto ran = run_child({"/bin/sh", script, renamed.string(), plugin_dir().string(), *bundle_digest(renamed)});
    EXPECT_EQ(ran.exit_code(), 2) << ran.err;
    EXPECT_EQ(*bundle_digest(vendor), vendor_digest);

    // Our own plug-in installs beside it.
    fs::remove_all(renamed);
    // The script was copied earlier in this test, so the bundle is made directly; carry() would
    // fail on the second copy.
    make_bundle(carried(), "0.1.9");
    r = install();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(status().installed_version, "0.1.9");
    EXPECT_EQ(*bundle_digest(vendor), vendor_digest);
}

TEST_F(DriverTest, MissingPiecesOfTheBuild) {
    // Neither the plug-in nor the script: the missing plug-in is reported.
    auto r = install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (AppError{"audio.driver_missing",
                                   "this build does not bundle the driver; run scripts/macos/install-driver.sh"}));
    // The plug-in without the script (a folder in its place).
    make_bundle(carried(), "0.1.9");
    // Something does exist at the script's path, so a plain test for existence would pass; a
    // folder must still count as no script.
    fs::create_directories(resources() / "install-virtual-mic.sh");
    r = install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (AppError{"audio.driver_missing",
                                   "this build has no driver installer; run scripts/macos/install-driver.sh"}));
    EXPECT_TRUE(runner->calls.empty());
}

// Blocks the elevated run until released, to hold an install open.
class GateRunner final : public ElevatedRunner {
public:
    // Guards both flags, which are shared between the thread running the install and the test's
    // own.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    ElevatedOutcome run(const std::vector<std::string>&, const std::string&, const std::string&) override {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        // Waiting gives up the mutex, so the test can read entered and set release meanwhile. The
        // condition is tested again after each wake-up, and a release set beforehand lets the run
        // through at once.
        cv.wait(lock, [&] { return release; });
        return {ElevatedOutcome::Kind::done, {}};
    }
};

TEST_F(DriverTest, OneInstallAtATime) {
    carry();
    auto gate = std::make_shared<GateRunner>();
    // One installer serves all three installs of this test, since the refusal of a second install
    // is checked within one object.
    auto inst = std::make_shared<DriverInstaller>(DriverConfig{
        .plugin_dir = plugin_dir(),
        .resources = [this]() -> std::expected<fs::path, std::string> { return resources(); },
        .expected_digest = *bundle_digest(carried()),
        .expected_script_digest = script_digest(),
        .runner = gate});
    auto first = start(inst->install("p"));
    // Waits until the first install is inside the runner; before that, the second could arrive
    // first and the result would depend on timing. The runner must block a thread other than this
    // one, or the pump could not go on.
    pump_until([&] {
        std::lock_guard lock(gate->m);
        return gate->entered;
    });
    // Ends while the first is still held, so a second install is refused at once and does not
    // queue behind it.
    const auto second = run(inst->install("p"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), AppError::internal("a driver install is already running"));
    {
        std::lock_guard lock(gate->m);
        gate->release = true;
    }
    gate->cv.notify_all();
    pump_until([&] { return first->done; });
    // Two layers are checked: the coroutine has produced a result, and that result is a value and
    // not an error.
    ASSERT_TRUE(first->value && first->value->has_value());
    EXPECT_TRUE(**first->value);
    // Free again once the first has ended.
    gate->release = true;
    // The gate stays open, so this install does not wait. It succeeds only if the first one gave
    // up its claim when it ended.
    EXPECT_TRUE(run(inst->install("p")).has_value());
}

TEST(BundleDigest, ReadsLinksWithoutFollowingThem) {
    TempDir tmp;
    make_bundle(tmp.path() / "a.driver", "1");
    const auto before = bundle_digest(tmp.path() / "a.driver");
    ASSERT_TRUE(before.has_value());
    // The length of a SHA-256 written in hex.
    EXPECT_EQ(before->size(), 64u);
    fs::create_symlink("Info.plist", tmp.path() / "a.driver" / "Contents" / "link");
    const auto linked = bundle_digest(tmp.path() / "a.driver");
    ASSERT_TRUE(linked.has_value());
    EXPECT_NE(*linked, *before);
    fs::remove(tmp.path() / "a.driver" / "Contents" / "link");
    // Same link name, other target: the digest must change, so the target a link names is part of
    // it and not just the link's presence.
    fs::create_symlink("MacOS", tmp.path() / "a.driver" / "Contents" / "link");
    EXPECT_NE(*bundle_digest(tmp.path() / "a.driver"), *linked);
    // A missing bundle gives an error and not the digest of an empty folder, which could otherwise
    // be mistaken for a real one.
    EXPECT_FALSE(bundle_digest(tmp.path() / "missing.driver").has_value());
}

}  // namespace
}  // namespace qx::desktop
