// A stand-in version of the application for the first-start tests. It starts as the
// application does as far as updates go, the launcher having handed a first start to the
// waiter: it keeps one instance per data folder (a later launch hands its arguments to it
// and ends), settles its start-up (settle_started_version, which in a
// version put back records the failed one) and, after its minute, the proven version
// (settle_proven_version); one that went on to another launch's watched start and finds
// itself the instance asks the launcher again (go_on_as_instance), and one put back that
// hands its arguments on records the failed version all the same (settle_forwarded_start).
// What it does besides is the first line of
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
//     slow-put-back   works; started as the version put back, first waits 1 s (another
//                     launch reaches the instance before it)
//     long-open       at its first start in this data folder, opens a store whose read
//                     index is to be built over many segments on a slow disk: one step of
//                     85 s that says it works as it goes (the store's signs of progress);
//                     then works
//
// Each start appends one line to record.txt in the data folder, and one more for what
// followed: the version (its qx-version), the event (start, running, forwarded, proven,
// quit, launched again), its process id, whether a waiter watches it, the version put back for, whether
// that failure may pass again, and its arguments, separated by tabs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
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
#include "qx/store/store.hpp"

#include <sqlite3.h>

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

// A slow disk under the store: while `slow_until` lies ahead, every read of a file of
// the store takes 200 ms. The files keep the system's own file methods but this read
// (sqlite3's default file system, registered again under another name as the default).
namespace slow_disk {
sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs vfs{};
const sqlite3_io_methods* system_methods = nullptr;
sqlite3_io_methods methods{};
std::atomic<std::chrono::steady_clock::time_point> slow_until{};

int read(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
    if (std::chrono::steady_clock::now() < slow_until.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return system_methods->xRead(file, into, amount, offset);
}

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    const int rc = system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
    if (rc == SQLITE_OK && file->pMethods != nullptr) {
        if (system_methods == nullptr) {
            system_methods = file->pMethods;
            methods = *system_methods;
            methods.xRead = &read;
        }
        if (file->pMethods == system_methods) file->pMethods = &methods;
    }
    return rc;
}

void install() {
    system_vfs = sqlite3_vfs_find(nullptr);
    vfs = *system_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "qx-standin-slow-disk";
    vfs.xOpen = &open;
    sqlite3_vfs_register(&vfs, 1);
}
}  // namespace slow_disk

// The long step of `long-open`: a store file of many segments without its read index (as
// a build from before that index left it), opened on a slow disk for 85 s, each of the
// store's signs of progress passed on to the watch, as the application passes them.
bool open_store_slowly(const fs::path& file, const ThisStart& start) {
    if (!qx::store::Store::open(file).has_value()) return false;
    sqlite3* db = nullptr;
    bool filled = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db,
                               "INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages,"
                               " speaker_count) VALUES ('m1', 't', 'Zoom', 5, 60, '{}', 1);"
                               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)"
                               " INSERT INTO segments(meeting_id, seq, data)"
                               " SELECT 'm1', i, '{\"startMs\":' || i || '}' FROM n;"
                               "DROP INDEX segments_by_start;",
                               nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    slow_disk::install();
    const auto began = std::chrono::steady_clock::now();
    slow_disk::slow_until = began + std::chrono::seconds(85);
    const qx::store::OpenProgress progress{.tick = [&start] { note_start_up_progress(start); }};
    filled = filled && qx::store::Store::open(file, qx::system_clock(), progress).has_value();
    return filled && std::chrono::steady_clock::now() - began >= std::chrono::seconds(85);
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

    if (behaviour == "slow-put-back") {
        if (start.rolled_back_reason) std::this_thread::sleep_for(std::chrono::seconds(1));
        behaviour = "works";
    }
    ::signal(SIGTERM, on_term);
    // The application hands a first start to a waiter early in its own start too; the
    // stand-in leaves that to the launcher, whose hand-over the table tests.
    // One instance per data folder: a later launch hands its arguments to it.
    const int instance = ::open((*data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    SkippedVersions skipped(*data / kSkippedVersionsFile);
    if (::flock(instance, LOCK_EX | LOCK_NB) != 0) {
        settle_forwarded_start(*layout, start, &skipped);
        note("forwarded");
        note_start_up_completed(start);
        return 0;
    }
    if (auto end = go_on_as_instance(*layout, start, args)) {
        note("launched again");
        return *end;
    }
    if (behaviour == "long-open") {
        const fs::path file = *data / "qx.db";
        if (!fs::exists(file) && !open_store_slowly(file, start)) return 91;
        behaviour = "works";
    }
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
