// The waiter that starts a program once another process has ended (the relaunch after
// an update), against real processes.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "qx/desktop/common/child_process.hpp"
#include "qx/realtime_priority.hpp"
#include "qx/started_environment.hpp"
#include "qx/testing/eventually.hpp"
#include "qx/testing/temp_dir.hpp"

extern char** environ;

namespace qx::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child of this test that lives until it is killed.
pid_t start_sleeper() {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    return pid;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder `dir` holding the shell script `prog` (`body`) and, unless empty, the file
// `name` that says which folder it is.
void write_program(const fs::path& dir, const std::string& body, const std::string& name = {}) {
    fs::create_directories(dir);
    std::ofstream(dir / "prog") << "#!/bin/sh\n" << body;
    fs::permissions(dir / "prog", fs::perms::owner_all);
    if (!name.empty()) std::ofstream(dir / "name") << name;
}

// The input reaches the program's standard input whole, also when it is larger than a
// pipe holds; a program that never reads it still ends normally, and so does this side.
TEST(RunChild, FeedsTheInputAndCapturesTheOutput) {
    const std::string big(300 * 1024, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {"script on standard input", {"/bin/sh", "-s", "--", "a b", "c"}, "printf '%s|' \"$@\"\n", "a b|c|"},
        {"large input counted", {"/bin/sh", "-c", "wc -c"}, big, std::to_string(big.size()) + "\n"},
        {"input never read", {"/bin/true"}, big, ""},
        {"no input", {"/bin/sh", "-c", "wc -c"}, "", "0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_child(c.argv, c.input);
        EXPECT_TRUE(r.exited_ok()) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// The real-time CPU limit line of /proc/self/limits ("Max realtime timeout ...").
std::string realtime_limit_line(const std::string& limits) {
    const auto at = limits.find("Max realtime timeout");
    return at == std::string::npos ? std::string() : limits.substr(at, limits.find('\n', at) - at);
}

// A descriptor this process holds without close-on-exec (one a library opened, say)
// reaches no program it starts: each lists its open descriptors.
TEST(ChildProcess, NoDescriptorOfThisProcessBeyondTheStandardStreamsReachesAProgram) {
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    const int leaked = ::fcntl(plain, F_DUPFD, 50);  // F_DUPFD leaves close-on-exec off
    ::close(plain);
    ASSERT_GE(leaked, 50);
    ASSERT_EQ(::fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);
    const std::string lister = "ls /proc/self/fd";
    qx::testing::TempDir tmp;
    const auto seen_detached = tmp.path() / "detached";
    struct Case {
        const char* name;
        std::function<std::string()> listed;
    };
    const Case cases[] = {
        {"run_child", [&] { return run_child({"/bin/sh", "-c", "exec " + lister}).out; }},
        {"spawn_detached",
         [&] {
             EXPECT_TRUE(spawn_detached({"/bin/sh", "-c", lister + " > \"$0.part\" && mv \"$0.part\" \"$0\"",
                                         seen_detached.string()}));
             EXPECT_TRUE(qx::testing::eventually([&] { return fs::exists(seen_detached); }, 30s));
             return read_file(seen_detached);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream listed(c.listed());
        std::vector<std::string> fds{std::istream_iterator<std::string>(listed), std::istream_iterator<std::string>()};
        EXPECT_FALSE(fds.empty());
        EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaked)), 0) << ::testing::PrintToString(fds);
    }
    ::close(leaked);
}

// In a process of its own (it sets its limits and environment): exit status 0 when a
// program started for the user had the environment and real-time limit this process
// started with, not those it set for itself and its helpers.
[[noreturn]] void start_a_program_after_overriding_the_environment_and_the_limit() {
    qx::testing::TempDir tmp;
    const auto out = tmp.path() / "seen";
    ::unsetenv("GDK_BACKEND");
    ::setenv("QX_TEST_KEPT", "as started", 1);
    const std::string started_limit = realtime_limit_line(read_file("/proc/self/limits"));
    qx::override_environment("GDK_BACKEND", "x11");
    qx::override_environment("QX_TEST_KEPT", "overridden");
    qx::install_realtime_guard();  // sets RLIMIT_RTTIME for this process
    if (realtime_limit_line(read_file("/proc/self/limits")) == started_limit) std::_Exit(3);
    const auto started = spawn_detached(
        {"/bin/sh", "-c",
         "printf '%s|%s|%s' \"${GDK_BACKEND-unset}\" \"$QX_TEST_KEPT\" \"$(grep 'Max realtime timeout' /proc/self/limits)\" "
         "> \"$0.part\" && mv \"$0.part\" \"$0\"",
         out.string()});
    if (!started) std::_Exit(4);
    // Raising a hard limit back takes CAP_SYS_RESOURCE; without it the soft limit goes as
    // high as the hard one.
    const std::string status = read_file("/proc/self/status");
    const auto caps = status.find("CapEff:");
    const bool may_raise = caps != std::string::npos &&
                           ((std::stoull(status.substr(caps + 7), nullptr, 16) >> 24) & 1) != 0;  // CAP_SYS_RESOURCE
    const bool seen = qx::testing::eventually([&] { return fs::exists(out); }, 30s);
    std::string got = read_file(out);
    std::string want = "unset|as started|" + started_limit;
    if (!may_raise) {
        std::istringstream words(got.substr(got.rfind('|') + 1));
        std::string max, realtime, timeout, soft, hard;
        words >> max >> realtime >> timeout >> soft >> hard;
        got = got.substr(0, got.rfind('|') + 1) + (soft == hard ? "soft at the hard limit" : soft + " below " + hard);
        want = "unset|as started|soft at the hard limit";
    }
    if (!seen || got != want) {
        std::fprintf(stderr, "seen: %s\nwanted: %s\n", got.c_str(), want.c_str());
        std::_Exit(1);
    }
    std::_Exit(0);
}

TEST(SpawnDetachedDeathTest, AProgramStartedForTheUserHasTheEnvironmentAndLimitsThisProcessStartedWith) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_a_program_after_overriding_the_environment_and_the_limit(), ::testing::ExitedWithCode(0), "");
}

// The time limit holds also for a program that closes its output and goes on, and it
// ends what the program started too (its whole process group), which may hold the
// output open or go on working after it.
TEST(RunChild, EndsTheProgramAndWhatItStartedAtTheTimeLimit) {
    qx::testing::TempDir tmp;
    const auto helper = tmp.path() / "helper-pid";
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        {"closes its output, then never ends", "exec >&- 2>&-; sleep 20 & echo $! > '" + helper.string() + "'; wait"},
        {"leaves a helper holding its output", "sleep 20 & echo $! > '" + helper.string() + "'; wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(helper);
        const auto r = run_child({"/bin/sh", "-c", c.script}, ChildOptions{.time_limit = 500ms});
        EXPECT_TRUE(r.timed_out);
        EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGKILL) << r.wait_status;
        ASSERT_TRUE(qx::testing::eventually([&] { return !read_file(helper).empty(); }, 10s));
        const pid_t pid = std::stoi(read_file(helper));
        // Gone (or a zombie waiting for init): never running on.
        EXPECT_TRUE(qx::testing::eventually(
            [&] {
                const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
                return stat.empty() || stat.find(") Z ") != std::string::npos;
            },
            10s));
    }
}

TEST(SpawnWhenGone, StartsTheProgramOnlyAfterTheProcessHasEndedWithItsArguments) {
    qx::testing::TempDir tmp;
    const auto out = tmp.path() / "started";
    const pid_t sleeper = start_sleeper();
    ASSERT_GT(sleeper, 0);

    // A pipe whose write end only this process holds: the waiter must not keep a copy
    // of it (or of any other file of ours) while it waits.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);

    const auto started = spawn_when_gone(
        sleeper, {"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "--from", "a b"});
    ASSERT_TRUE(started.has_value()) << started.error();

    ::close(pipe_fds[1]);
    pollfd end{pipe_fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&end, 1, 10'000), 1) << "another process still holds the pipe";
    char byte = 0;
    EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
    ::close(pipe_fds[0]);

    // While the process lives, the program has not started.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(out));

    // Killed and not yet reaped (a zombie) counts as ended.
    ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
    EXPECT_TRUE(qx::testing::eventually([&] { return read_file(out) == "--from|a b|"; }, 30s)) << read_file(out);
    int status = 0;
    ::waitpid(sleeper, &status, 0);
}

// A relaunch that replaced a folder, watched by the rule of started_version.hpp: the
// program started from `restore` that ends before its start-up has completed (it has not
// created the file named in QX_TEST_STARTED), or that ends in another way than status 0
// within the window after it, has `pending` and `restore` exchanged and the program
// started again (now the earlier one), told why, which version failed and whether a signal
// from outside ended it (a failure that may pass next time); a program that
// quits with status 0 after its start-up, that outlives the window, or whose `pending`
// is gone, is left alone.
TEST(SpawnWhenGone, PutsTheEarlierFolderBackWhenTheProgramFailsBeforeItHasStarted) {
    qx::testing::TempDir tmp;
    const auto current = tmp.path() / "app";
    const auto pending = tmp.path() / ".app.previous";
    const auto mark = tmp.path() / ".app.started";
    const auto out = tmp.path() / "out";
    const auto kid = tmp.path() / "kid";
    const std::string report =
        "printf '%s|%s|%s|%s|%s|%s' \"$(cat \"$(dirname \"$0\")/name\")\" \"${QX_TEST_WHY-unset}\" "
        "\"${QX_TEST_FAILED-unset}\" \"${QX_TEST_OUTSIDE-unset}\" \"${QX_TEST_STARTED-unset}\" \"$*\" > '" +
        out.string() + "'\n";
    const std::string started = "touch \"$QX_TEST_STARTED\"\n";
    const std::string put_back = "|0.2.0|unset|unset|a b";
    const std::string put_back_from_outside = "|0.2.0|1|unset|a b";
    struct Case {
        const char* name;
        std::string new_body;
        std::string want;
        const char* left_in_current;
    };
    const Case cases[] = {
        {"ends at once", "exit 3\n",
         "old|the new version ended with status 3 before completing its start-up; the previous version was put back" +
             put_back_from_outside,
         "old"},
        {"cannot be loaded (the loader's status)", "exit 127\n",
         "old|the new version ended with status 127 before completing its start-up; the previous version was put back" +
             put_back,
         "old"},
        {"quits with status 0 before its start-up has completed", "exit 0\n",
         "old|the new version ended with status 0 before completing its start-up; the previous version was put back" +
             put_back_from_outside,
         "old"},
        {"hangs before its start-up has completed, with a child", "sleep 60 & echo $! > '" + kid.string() + "'\nwait\n",
         "old|the new version did not complete its start-up within 2 s; the previous version was put back" +
             put_back_from_outside,
         "old"},
        {"shows progress for longer than the limit, then completes its start-up",
         "touch \"$QX_TEST_PROGRESS\"\nsleep 1.5\ntouch \"$QX_TEST_PROGRESS\"\nsleep 1.5\n" + started + report + "exit 0\n",
         "new|unset|0.1.5|unset|" + mark.string() + "|a b", "new"},
        {"shows progress without end", "while :; do touch \"$QX_TEST_PROGRESS\"; sleep 0.3; done\n",
         "old|the new version did not complete its start-up within 5 s; the previous version was put back" +
             put_back_from_outside,
         "old"},
        {"removes its own folder after its start-up, then quits with status 0",
         started + "rm -rf \"$(dirname \"$0\")\"\nexit 0\n",
         "old|the new version's folder was removed; the previous version was put back" + put_back_from_outside, "old"},
        {"removes its program after its start-up and goes on", started + "rm \"$0\"\nsleep 60\n",
         "old|the new version's program was removed; the previous version was put back" + put_back_from_outside, "old"},
        {"killed at once", "kill -9 $$\n",
         "old|the new version was ended by signal 9 before completing its start-up; the previous version was put back" +
             put_back_from_outside,
         "old"},
        {"terminated at log-out", "kill -15 $$\n",
         "old|the new version was ended by signal 15 before completing its start-up; the previous version was put back" +
             put_back_from_outside,
         "old"},
        {"aborts", "kill -6 $$\n",
         "old|the new version was ended by signal 6 before completing its start-up; the previous version was put back" +
             put_back_from_outside,
         "old"},
        {"crashes 5 s after its start-up", started + "sleep 5\nkill -11 $$\n",
         "old|the new version was ended by signal 11 within a minute of completing its start-up; the previous version "
         "was put back" + put_back_from_outside,
         "old"},
        {"quits with status 0 at once after its start-up", started + report + "exit 0\n",
         "new|unset|0.1.5|unset|" + mark.string() + "|a b", "new"},
        {"fails after the window", started + report + "sleep 9\nexit 1\n", "new|unset|0.1.5|unset|" + mark.string() + "|a b",
         "new"},
        {"removes the earlier folder's program, then ends", "rm '" + (pending / "prog").string() + "'\n" + report + "exit 1\n",
         "new|unset|0.1.5|unset|" + mark.string() + "|a b", "new"},
        {"removes the earlier folder, then ends", "rm -rf '" + pending.string() + "'\n" + report + "exit 1\n",
         "new|unset|0.1.5|unset|" + mark.string() + "|a b", "new"},
    };
    ::setenv("QX_TEST_WHY", "left from an earlier rollback", 1);
    ::setenv("QX_TEST_STARTED", "/nonexistent/left-from-an-earlier-start", 1);
    ::setenv("QX_TEST_FAILED", "0.1.5", 1);  // from an earlier rollback: replaced on the restart
    ::setenv("QX_TEST_OUTSIDE", "1", 1);       // from an earlier rollback too: never passed on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(current);
        fs::remove_all(pending);
        fs::remove(out);
        std::ofstream(mark) << "left by an earlier start";
        write_program(current, c.new_body);
        std::ofstream(current / "name") << "new";
        write_program(pending, report);
        std::ofstream(pending / "name") << "old";

        const pid_t sleeper = start_sleeper();
        const auto spawned = spawn_when_gone(sleeper, {(current / "prog").string(), "a", "b"},
                                             StartWatch{.pending = pending, .restore = current, .started = mark,
                                                        .started_variable = "QX_TEST_STARTED",
                                                        .progress = tmp.path() / ".app.starting",
                                                        .progress_variable = "QX_TEST_PROGRESS", .window = 8s,
                                                        .start_up_limit = 2s, .start_up_ceiling = 5s,
                                                        .reason_variable = "QX_TEST_WHY",
                                                        .outside_variable = "QX_TEST_OUTSIDE",
                                                        .restart_env = {"QX_TEST_FAILED=0.2.0"}});
        ASSERT_TRUE(spawned.has_value()) << spawned.error();
        ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
        int status = 0;
        ::waitpid(sleeper, &status, 0);
        EXPECT_TRUE(qx::testing::eventually([&] { return read_file(out) == c.want; }, 30s)) << read_file(out);
        // The waiter lets go (the mark it watched is gone); what it left stays.
        EXPECT_TRUE(qx::testing::eventually([&] { return !fs::exists(mark); }, 30s));
        // A new program left in place stays there: time for a waiter that would wrongly
        // put the earlier folder back (it looks every 50 ms) to have done so.
        if (std::string_view(c.left_in_current) == "new") std::this_thread::sleep_for(500ms);
        EXPECT_EQ(read_file(current / "name"), c.left_in_current);
        EXPECT_EQ(read_file(out), c.want);
        // What the program started ended with it.
        if (fs::exists(kid)) {
            const pid_t child = std::stoi(read_file(kid));
            EXPECT_TRUE(qx::testing::eventually([&] { return ::kill(child, 0) != 0; }, 10s)) << child;
            fs::remove(kid);
        }
    }
    ::unsetenv("QX_TEST_WHY");
    ::unsetenv("QX_TEST_STARTED");
    ::unsetenv("QX_TEST_FAILED");
    ::unsetenv("QX_TEST_OUTSIDE");
}

// One waiter watches a replaced folder at a time, and a rollback happens once: a second
// watch of the same folder is refused while the first waits, the request mark goes with
// the rollback, and a folder that someone else put in place meanwhile is never exchanged.
TEST(SpawnWhenGone, OneWaiterPerFolderPutsItBackOnceAndOnlyOverTheFolderItWatched) {
    qx::testing::TempDir tmp;
    const auto current = tmp.path() / "app";
    const auto pending = tmp.path() / ".app.previous";
    const auto mark = tmp.path() / ".app.started";
    const auto request = tmp.path() / ".app.unproven";
    const auto out = tmp.path() / "out";
    const std::string report = "cat \"$(dirname \"$0\")/name\" >> '" + out.string() + "'\n";
    struct Case {
        const char* name;
        std::string new_body;
        std::string left_in_current;
        bool request_left;
    };
    const Case cases[] = {
        {"fails at once: put back once", report + "exit 1\n", "old", false},
        {"replaced by another folder, then fails: left alone",
         report + "mv '" + current.string() + "' '" + current.string() + ".aside'; mkdir '" + current.string() +
             "'; printf other > '" + (current / "name").string() + "'\nexit 1\n",
         "other", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : {current, pending, fs::path(current.string() + ".aside")}) fs::remove_all(p);
        fs::remove(out);
        write_program(current, c.new_body, "new");
        write_program(pending, report, "old");
        std::ofstream(request) << "0.2.0";
        const StartWatch watch{.pending = pending, .restore = current, .started = mark,
                               .started_variable = "QX_TEST_STARTED", .window = 8s,
                               .reason_variable = "QX_TEST_WHY", .request = request};
        const pid_t sleeper = start_sleeper();
        const auto first = spawn_when_gone(sleeper, {(current / "prog").string()}, watch);
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ(spawn_when_gone(sleeper, {(current / "prog").string()}, watch),
                  std::unexpected(std::string("another start of this version is watched already")));
        ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
        int status = 0;
        ::waitpid(sleeper, &status, 0);
        const std::string ran = c.left_in_current == "old" ? "newold" : "new";
        EXPECT_TRUE(qx::testing::eventually([&] { return read_file(out) == ran && !fs::exists(mark); }, 30s))
            << read_file(out);
        std::this_thread::sleep_for(500ms);  // a second rollback would have happened by now
        EXPECT_EQ(read_file(out), ran);
        EXPECT_EQ(read_file(current / "name"), c.left_in_current);
        EXPECT_EQ(fs::exists(request), c.request_left);
        if (!c.request_left) {
            // A launch that saw the request before the folder was brought back: refused
            // once it holds the lock, nothing is started, and the lock is let go of.
            const pid_t late = start_sleeper();
            EXPECT_EQ(spawn_when_gone(late, {(current / "prog").string()}, watch),
                      std::unexpected(std::string(kStartNoLongerAsked)));
            ::kill(late, SIGKILL);
            ::waitpid(late, &status, 0);
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(read_file(out), ran);
            const int lock = ::open(pending.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
            ::close(lock);
        }
    }
}

// The program starts with every signal at its default action, whatever this process
// ignores (an application ignores SIGPIPE, for one), with or without a watch.
TEST(SpawnWhenGone, TheProgramStartsWithDefaultSignalActions) {
    qx::testing::TempDir tmp;
    const auto out = tmp.path() / "ignored";
    struct sigaction ignore {}, old_usr1 {}, old_hup {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
    fs::create_directories(tmp.path() / "app");
    fs::create_directories(tmp.path() / ".app.previous");
    // The earlier program (by the name of the one started), which a rollback would start:
    // without it there is nothing to watch for.
    std::ofstream(tmp.path() / ".app.previous" / "sh") << "the earlier program";
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched);
        fs::remove(out);
        const std::vector<std::string> argv{
            "/bin/sh", "-c", "grep SigIgn /proc/self/status > \"$0\"; touch \"$QX_TEST_STARTED\"", out.string()};
        const pid_t sleeper = start_sleeper();
        const auto spawned =
            watched ? spawn_when_gone(sleeper, argv,
                                      StartWatch{.pending = tmp.path() / ".app.previous", .restore = tmp.path() / "app",
                                                 .started = tmp.path() / ".app.started",
                                                 .started_variable = "QX_TEST_STARTED", .window = 1s})
                    : spawn_when_gone(sleeper, argv);
        ASSERT_TRUE(spawned.has_value()) << spawned.error();
        ::kill(sleeper, SIGKILL);
        int status = 0;
        ::waitpid(sleeper, &status, 0);
        ASSERT_TRUE(qx::testing::eventually([&] { return read_file(out).ends_with("\n"); }, 30s));
        // The mask is hexadecimal; bit n-1 stands for signal n.
        const auto mask = std::stoull(read_file(out).substr(read_file(out).find_first_of("0123456789abcdef")), nullptr, 16);
        EXPECT_EQ(mask & ((1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGHUP - 1))), 0U) << read_file(out);
        EXPECT_TRUE(qx::testing::eventually([&] { return !fs::exists(tmp.path() / ".app.started"); }, 30s));
    }
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
}

// A watch's lock held (as a waiter holds it until the watch is decided): the program
// starts, with its arguments, once the lock has been let go of, and not before.
TEST(SpawnWhenUnlocked, StartsTheProgramOnceTheFolderIsNoLongerLocked) {
    qx::testing::TempDir tmp;
    const auto folder = tmp.path() / "kept";
    fs::create_directories(folder);
    const auto out = tmp.path() / "started";
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto started =
        spawn_when_unlocked(folder, {"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "second", "a b"});
    ASSERT_TRUE(started.has_value()) << started.error();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(out)) << "started while the lock was held";
    ::close(held);
    EXPECT_TRUE(qx::testing::eventually([&] { return read_file(out) == "second|a b|"; }, 30s)) << read_file(out);
    // The lock is free again once the program runs: a watch can take it.
    const int again = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(qx::testing::eventually([&] { return ::flock(again, LOCK_EX | LOCK_NB) == 0; }, 30s));
    ::close(again);
    EXPECT_EQ(spawn_when_unlocked(tmp.path() / "missing", {"/bin/true"}),
              std::unexpected(std::string("No such file or directory")));
}

TEST(SpawnWhenGone, RefusesAMissingProcessOrProgram) {
    const pid_t sleeper = start_sleeper();
    EXPECT_EQ(spawn_when_gone(sleeper, {}), std::unexpected(std::string("empty command line")));
    EXPECT_EQ(spawn_when_gone(sleeper, {"/nonexistent/qx-no-such-program"}),
              std::unexpected(std::string("No such file or directory")));
    ::kill(sleeper, SIGKILL);
    int status = 0;
    ::waitpid(sleeper, &status, 0);
    // Reaped: the pid names no process any more.
    EXPECT_EQ(spawn_when_gone(sleeper, {"/bin/true"}), std::unexpected(std::string("No such process")));
}

}  // namespace
}  // namespace qx::desktop
