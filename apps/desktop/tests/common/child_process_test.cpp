// The waiter that starts a program once another process has ended (the relaunch after
// an update), against real processes.

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qx/desktop/common/child_process.hpp"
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
