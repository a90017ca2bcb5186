// A stand-in version of the application for the first-start tests. It starts as the
// application does as far as updates go, the launcher having handed a first start to the
// waiter: it keeps one instance per data folder (a later launch hands its arguments to it
// and ends), settles its start-up (settle_started_version, which in a
// version put back records the failed one) and, after its minute, the proven version
// (settle_proven_version). What it does besides is the first line of
// resources/behaviour.txt in its folder:
//
//     works           runs until SIGTERM, then quits with status 0
//     exit0, exit1    ends at once with that status
//     hang            never completes its start-up
//     crash-before    ends by SIGSEGV before its start-up completes
//     crash-after     ends by SIGSEGV right after its start-up completed
//     remove-folder   completes its start-up, removes its own folder, quits with status 0
//     remove-program  completes its start-up, removes its own program and goes on
//     transient       ends with status 1 at its first start in this data folder, works later
//
// Each start appends one line to record.txt in the data folder, and one more for what
// followed: the version (its qx-version), the event (start, running, forwarded, proven,
// quit), its process id, whether a waiter watches it, the version put back for, whether
// that failure may pass again, and its arguments, separated by tabs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qx/desktop/shell/startup.hpp"
#include "qx/desktop/update/installed_layout.hpp"
#include "qx/desktop/update/skipped_versions.hpp"
#include "qx/desktop/update/started_version.hpp"
#include "qx/file_stream.hpp"

namespace fs = std::filesystem;
using namespace qx::desktop;

namespace {

volatile std::sig_atomic_t quit_asked = 0;
void on_term(int) { quit_asked = 1; }

std::string first_line(const fs::path& file) {
    qx::InputFile in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Runs until SIGTERM (true) or until `limit` has passed (false).
bool until_quit(std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!quit_asked && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return quit_asked != 0;
}

[[noreturn]] void crash() {
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    std::_Exit(99);
}

}  // namespace

int main(int argc, char** argv) {
    const auto layout = InstalledLayout::of_executable();
    auto data = data_folder(process_env());
    if (!layout || !data) return 90;
    fs::create_directories(*data);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const ThisStart start = ThisStart::from_environment();
    const std::string version = layout->version();
    std::string behaviour = first_line(layout->resources() / "behaviour.txt");
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : ",") + a;
    const auto note = [&](const char* event) {
        const std::string line = version + "\t" + event + "\t" + std::to_string(::getpid()) + "\t" +
                                 (start.started_mark ? "1" : "0") + "\t" + start.rolled_back_version.value_or("-") +
                                 "\t" + (start.rolled_back_may_pass_again ? "1" : "0") + "\t" + joined + "\n";
        const int fd = ::open((*data / "record.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        [[maybe_unused]] const auto n = ::write(fd, line.data(), line.size());
        ::close(fd);
    };
    note("start");
    if (behaviour == "transient") {
        const fs::path tried = *data / "transient-tried";
        if (!fs::exists(tried)) {
            qx::OutputFile(tried) << "once";
            return 1;
        }
        behaviour = "works";
    }
    if (behaviour == "exit0") return 0;
    if (behaviour == "exit1") return 1;
    if (behaviour == "crash-before") crash();
    if (behaviour == "hang") {
        for (;;) ::pause();
    }

    ::signal(SIGTERM, on_term);
    // The application hands a first start to a waiter early in its own start too; the
    // stand-in leaves that to the launcher, whose hand-over the table tests.
    // One instance per data folder: a later launch hands its arguments to it.
    const int instance = ::open((*data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (::flock(instance, LOCK_EX | LOCK_NB) != 0) {
        note("forwarded");
        note_start_up_completed(start);
        return 0;
    }
    SkippedVersions skipped(*data / kSkippedVersionsFile);
    const auto window = settle_started_version(*layout, start, &skipped);
    note("running");
    if (behaviour == "crash-after") crash();
    if (behaviour == "remove-folder") {
        fs::remove_all(layout->tree);
        return 0;
    }
    if (behaviour == "remove-program") fs::remove(layout->executable());
    if (window.count() > 0 && !until_quit(window)) {
        settle_proven_version(*layout, version, &skipped);
        note("proven");
    }
    until_quit(std::chrono::hours(1));
    note("quit");
    return 0;
}
