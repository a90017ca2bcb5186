#pragma once

// Runs a program as a child process with an argument vector (no shell in between),
// the given text (or nothing) as its standard input, and standard output and standard
// error captured, and waits for its end. Blocking: call it on the blocking pool.
//
//     auto r = run_child({"/usr/bin/pkexec", "/bin/sh", script, bundle});
//     if (!r.started()) fail(r.start_error);
//     if (r.exited_ok()) ...;

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace qx::desktop {

struct ChildResult {
    // Why the program could not be started ("No such file or directory"); nullopt when it ran.
    std::optional<std::string> start_error;
    // The wait status as waitpid reported it (valid when started).
    int wait_status = 0;
    std::string out;
    std::string err;
    // It was still running at the end of ChildOptions::time_limit and was killed.
    bool timed_out = false;

    [[nodiscard]] bool started() const { return !start_error.has_value(); }
    // It exited normally with status 0.
    [[nodiscard]] bool exited_ok() const;
    // Its exit status when it exited normally; nullopt when a signal ended it.
    [[nodiscard]] std::optional<int> exit_code() const;
};

// `argv[0]` is the program's path (searched on no PATH). `input` is written to the
// program's standard input, which then ends; a program that ends or closes its input
// before reading all of it is not an error here. Each captured stream keeps at most
// kMaxChildOutput bytes; the rest is read and dropped.
[[nodiscard]] ChildResult run_child(const std::vector<std::string>& argv, std::string_view input = {});

inline constexpr std::size_t kMaxChildOutput = 1u << 20;

// Whether the wait status `wait_status` is that of a program ended by a signal that comes
// from outside it (SIGKILL, SIGTERM, SIGHUP, SIGINT: the user, a log-out, the
// out-of-memory killer), which says nothing about the program itself; a crash signal
// (SIGSEGV, SIGABRT...) or an exit does. Async-signal-safe.
[[nodiscard]] bool ended_from_outside(int wait_status) noexcept;

struct ChildOptions {
    // The program's whole environment ("NAME=value"); nullopt: this process's own.
    std::optional<std::vector<std::string>> env;
    // The program is killed (SIGKILL) when it runs longer, also after it has closed its
    // output, and so is what it started (it runs in a process group of its own); nullopt:
    // no limit.
    std::optional<std::chrono::milliseconds> time_limit;
    // Its working folder; empty: this process's own.
    std::filesystem::path cwd;
};

// run_child with these options and no input.
[[nodiscard]] ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options);

// Starts the program `argv[0]` (a full path) with `argv` as a process of its own (a new
// session, standard streams on /dev/null, none of this process's other files) and does
// not wait for it to end: it is not a child of this process once started, so nothing
// has to reap it. The error text when it could not be started ("empty command line",
// or the system's text such as "No such file or directory").
[[nodiscard]] std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Like spawn_detached, but the program starts only once the process `pid` has ended
// (exited or killed, reaped or not): a small detached waiter holds a descriptor of that
// process and none of this process's other files, and becomes the program when the
// process is gone. So an application can start its successor and then exit. The error
// text when `pid` is not a process, or the program is not an executable file.
[[nodiscard]] std::expected<void, std::string> spawn_when_gone(pid_t pid, const std::vector<std::string>& argv);

// Like spawn_when_gone, but the program starts once no process holds a lock (flock) on
// `folder` any more, as the waiter of a watch (below) holds on its `pending` folder
// until the watch is decided: a launch that cannot wait for that verdict itself has it
// run afterwards. The error text when `folder` cannot be opened, or the program is not
// an executable file.
[[nodiscard]] std::expected<void, std::string> spawn_when_unlocked(const std::filesystem::path& folder,
                                                                  const std::vector<std::string>& argv);

// How the waiter of spawn_when_gone watches the program's first minute, for a program
// that replaced an earlier one which may have to come back (a relaunch after an update).
// The rule that decides it is the updater's (started_version.hpp):
// - until the program has created `started` (its start-up has completed), any end of it
//   brings the earlier one back, and so does `start_up_limit` passing without it (counted
//   again from each change of `progress`, which a start-up that shows it is working
//   touches), and so does `start_up_ceiling` passing without it, however much progress
//   it showed: the program and its process group are ended first;
// - from then on, for `window`, an end other than exit status 0 brings it back; an exit
//   with status 0 does not;
// - at any time, `restore` gone or without the program `argv[0]` brings it back (the
//   program and its group are ended first, whatever it does);
// - after that window, or once `pending` is gone or holds no program to bring back
//   (`argv[0]`'s name in it), the waiter lets go.
// Bringing back: `pending` and `restore` are exchanged (one rename; `pending` only takes
// the name when nothing is at `restore`) and `argv` is started once more, with
// `reason_variable` saying how the first one ended and `restart_env` in its environment,
// and without `started_variable` and `progress_variable`; `outside_variable`, when named,
// is "1" in that environment when the failure may pass on a later try, which is every
// failure but one of the loader (status 127 before the start-up completed, the program
// in place), and absent otherwise. That happens once, and only while `restore` is still
// the folder the watch began with: a folder put there by anyone else meanwhile stays.
// The program runs in a process group of its own. One waiter watches `pending` at a
// time: it holds a lock on that folder from the call on, and a second watch of it is
// refused (kStartWatchedAlready) while the first holds it; the call removes `started` and
// `progress` once it holds the lock.
inline constexpr std::string_view kStartWatchedAlready = "another start of this version is watched already";
// Refused too, once the call holds the lock: `request` (when named) is gone, the watch
// it asked for decided meanwhile (the earlier folder brought back).
inline constexpr std::string_view kStartNoLongerAsked = "the start of this version is no longer to be watched";

struct StartWatch {
    // The earlier program's folder, kept while the new one may still fail.
    std::filesystem::path pending;
    std::filesystem::path restore;
    // The file the program creates once its start-up has completed; its path is in the
    // program's environment as `started_variable`. The waiter removes it before the start
    // and when it lets go.
    std::filesystem::path started;
    std::string started_variable;
    // The file the program touches while its start-up works; its path is in the program's
    // environment as `progress_variable`.
    std::filesystem::path progress;
    std::string progress_variable;
    std::chrono::seconds window{60};
    // How long the start-up may take without a sign of progress; 0: no limit.
    std::chrono::seconds start_up_limit{0};
    // How long the start-up may take in all, signs of progress or not; 0: no ceiling.
    std::chrono::seconds start_up_ceiling{0};
    std::string reason_variable;
    std::string outside_variable;
    std::vector<std::string> restart_env;  // "NAME=value"
    // A file that asks later launches for this watch (empty: none); removed when the
    // earlier folder is brought back, so that no launch asks for it again.
    std::filesystem::path request;
};
// spawn_when_gone, and then the waiter stays as the program's parent and puts
// `watch.restore` back as said above. `watch.reason_variable` and `watch.outside_variable`
// are kept out of the first start's environment. Also refused: kStartWatchedAlready
// while a waiter watches `watch.pending`.
[[nodiscard]] std::expected<void, std::string> spawn_when_gone(pid_t pid, const std::vector<std::string>& argv,
                                                              const StartWatch& watch);

}  // namespace qx::desktop
