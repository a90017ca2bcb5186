#include "qx/desktop/common/child_process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <string_view>

#include "qx/realtime_priority.hpp"
#include "qx/started_environment.hpp"

extern char** environ;

namespace qx::desktop {

bool ChildResult::exited_ok() const { return started() && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::optional<int> ChildResult::exit_code() const {
    if (!started() || !WIFEXITED(wait_status)) return std::nullopt;
    return WEXITSTATUS(wait_status);
}

bool ended_from_outside(int wait_status) noexcept {
    if (!WIFSIGNALED(wait_status)) return false;
    const int sig = WTERMSIG(wait_status);
    return sig == SIGKILL || sig == SIGTERM || sig == SIGHUP || sig == SIGINT;
}

namespace {

// Closes a descriptor on scope exit.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

namespace {

// Writes to a pipe whose reader may be gone without this process receiving SIGPIPE: the
// signal is blocked in this thread for the write, and one it raised is taken back before
// the mask is restored. The write's result, with errno EPIPE when the reader is gone.
ssize_t write_unsignalled(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = 0;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n < 0 && err == EPIPE) {
        // Take back the SIGPIPE this write raised, unless one was pending already.
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
            const timespec none{0, 0};
            while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

}  // namespace

namespace {

ChildResult run_child_with(const std::vector<std::string>& argv, std::string_view input, const ChildOptions& options) {
    ChildResult r;
    if (argv.empty()) {
        r.start_error = "no program";
        return r;
    }
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        r.start_error = errno_text(errno);
        return r;
    }
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.start_error = errno_text(errno);
        return r;
    }
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};
    Fd in_r, in_w;
    if (!input.empty()) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
            r.start_error = errno_text(errno);
            return r;
        }
        in_r.fd = in_pipe[0];
        in_w.fd = in_pipe[1];
        // Written as the program reads, between reads of its output: never blocks.
        ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_r.fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    // None of this process's other descriptors reach the program, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    std::vector<char*> envp;
    if (options.env) {
        for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // A process group of its own, so that the time limit ends whatever it started too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(),
                                 options.env ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        r.start_error = errno_text(rc);
        return r;
    }
    out_w.reset();
    err_w.reset();
    in_r.reset();

    // Feed the input and read both streams until both are closed, so that no pipe fills up.
    pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {in_w.fd, POLLOUT, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    std::size_t fed = 0;
    char buf[4096];
    timespec deadline{};
    if (options.time_limit) {
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        const auto ms = options.time_limit->count();
        deadline.tv_sec += static_cast<time_t>(ms / 1000);
        deadline.tv_nsec += static_cast<long>((ms % 1000) * 1'000'000);
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000;
        }
    }
    // Milliseconds to the deadline (0 once passed), or -1 without one.
    const auto poll_wait = [&]() -> int {
        if (!options.time_limit) return -1;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                               (deadline.tv_nsec - now.tv_nsec) / 1'000'000;
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    };
    // Over its time: it is ended here with all it started, and its streams are no longer
    // read (something that left its group may still hold them open).
    const auto end_over_time = [&] {
        ::kill(-pid, SIGKILL);
        r.timed_out = true;
    };
    while (open_count > 0) {
        const int wait_ms = poll_wait();
        if (wait_ms == 0) {
            end_over_time();
            break;
        }
        const int ready = ::poll(fds, 3, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                auto& s = *sinks[k];
                const auto room = kMaxChildOutput - std::min(kMaxChildOutput, s.size());
                s.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[k].fd = -1;
                --open_count;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = write_unsignalled(in_w.fd, input.data() + fed, input.size() - fed);
            if (n > 0) fed += static_cast<std::size_t>(n);
            // All of it written, or the program no longer reads: its input ends.
            if (fed == input.size() || (n < 0 && errno != EAGAIN)) {
                in_w.reset();
                fds[2].fd = -1;
            }
        }
    }
    in_w.reset();
    // A program may close its streams and go on: the limit holds until it has ended.
    if (options.time_limit && !r.timed_out) {
        Fd ended{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
        for (;;) {
            const int wait_ms = poll_wait();
            if (wait_ms == 0) {
                end_over_time();
                break;
            }
            pollfd gone{ended.fd, POLLIN, 0};
            const int ready = ended.fd >= 0 ? ::poll(&gone, 1, wait_ms) : 0;
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) break;
            if (ended.fd < 0) {
                // No pidfd: asked again every few milliseconds.
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    r.wait_status = status;
                    return r;
                }
                const timespec pause{0, 5'000'000};
                ::nanosleep(&pause, nullptr);
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.wait_status = status;
    return r;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, std::string_view input) {
    return run_child_with(argv, input, ChildOptions{});
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    return run_child_with(argv, {}, options);
}

namespace {

// Text built after a fork, where only async-signal-safe calls may be made: appends into a
// buffer prepared before it, never past its end.
struct FixedText {
    char* at;
    char* end;
    void add(const char* s) {
        while (*s != '\0' && at + 1 < end) *at++ = *s++;
        *at = '\0';
    }
    void add(unsigned n) {
        char digits[12];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (k > 0 && at + 1 < end) *at++ = digits[--k];
        *at = '\0';
    }
};

// Every signal back to its default action and none blocked: the waiter is a copy of the
// application, whose handlers are not for it, and what the application ignores (SIGPIPE,
// say) would stay ignored in the programs it starts. Async-signal-safe.
void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Monotonic time in milliseconds. Async-signal-safe.
long long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Everything the watching waiter uses after the fork, prepared before it.
struct PreparedWatch {
    std::string pending;
    // The program's file in `pending`: what a rollback would start.
    std::string pending_program;
    std::string restore;
    std::string restore_parent;
    std::string started;
    std::string progress;
    std::string request;
    long long window_ms = 0;
    long long start_up_limit_ms = 0;
    long long start_up_ceiling_ms = 0;
    // The folder in place when the watch began (its device and inode).
    dev_t restore_dev = 0;
    ino_t restore_ino = 0;
    std::vector<std::string> first_env;  // this environment without the reason variable, with the started one
    std::vector<char*> first_envp;
    std::vector<std::string> restart_env;  // without either, with the restart entries
    std::string reason;  // "<variable>=" and room for the rest
    std::size_t reason_prefix = 0;
    std::string outside;  // "<variable>=1", put into restart_envp when it applies
    std::size_t outside_slot = 0;
    std::vector<char*> restart_envp;

    PreparedWatch(const StartWatch& w, const std::string& program)
        : pending(w.pending.string()), pending_program((w.pending / std::filesystem::path(program).filename()).string()),
          restore(w.restore.string()), restore_parent(w.restore.parent_path().string()),
          started(w.started.string()), progress(w.progress.string()), request(w.request.string()),
          window_ms(static_cast<long long>(w.window.count()) * 1000),
          start_up_limit_ms(static_cast<long long>(w.start_up_limit.count()) * 1000),
          start_up_ceiling_ms(static_cast<long long>(w.start_up_ceiling.count()) * 1000) {
        const std::string prefix = w.reason_variable + "=";
        const std::string started_prefix = w.started_variable + "=";
        const std::string progress_prefix = w.progress_variable + "=";
        const std::string outside_prefix = w.outside_variable + "=";
        // The restart's own entries replace those of the same names.
        const auto replaced_on_restart = [&](std::string_view entry) {
            for (const auto& extra : w.restart_env) {
                const auto name_end = extra.find('=');
                if (name_end != std::string::npos && entry.starts_with(std::string_view(extra).substr(0, name_end + 1))) {
                    return true;
                }
            }
            return false;
        };
        for (const std::string& started_entry : qx::started_environment()) {
            const std::string_view entry(started_entry);
            if (!w.reason_variable.empty() && entry.starts_with(prefix)) continue;
            if (!w.started_variable.empty() && entry.starts_with(started_prefix)) continue;
            if (!w.progress_variable.empty() && entry.starts_with(progress_prefix)) continue;
            if (!w.outside_variable.empty() && entry.starts_with(outside_prefix)) continue;
            first_env.emplace_back(entry);
            if (!replaced_on_restart(entry)) restart_env.emplace_back(entry);
        }
        if (!w.started_variable.empty() && !started.empty()) first_env.push_back(started_prefix + started);
        if (!w.progress_variable.empty() && !progress.empty()) first_env.push_back(progress_prefix + progress);
        for (const auto& extra : w.restart_env) restart_env.push_back(extra);
        for (auto& e : first_env) first_envp.push_back(e.data());
        first_envp.push_back(nullptr);
        reason = prefix;
        reason_prefix = reason.size();
        reason.resize(reason_prefix + 256, '\0');
        for (auto& e : restart_env) restart_envp.push_back(e.data());
        if (!w.reason_variable.empty()) restart_envp.push_back(reason.data());
        // Its slot ends the list until the waiter fills it.
        outside = outside_prefix + "1";
        outside_slot = restart_envp.size();
        restart_envp.push_back(nullptr);
        restart_envp.push_back(nullptr);
        if (w.outside_variable.empty()) outside.clear();
    }

    void forget_started() const {
        if (!started.empty()) ::unlink(started.c_str());
        if (!progress.empty()) ::unlink(progress.c_str());
    }
    [[nodiscard]] bool has_started() const {
        struct stat st {};
        return !started.empty() && ::lstat(started.c_str(), &st) == 0;
    }
    // The last time the program said its start-up is still working (the progress file's
    // modification time, in nanoseconds), 0 when it has not.
    [[nodiscard]] long long progress_noted() const {
        struct stat st {};
        if (progress.empty() || ::stat(progress.c_str(), &st) != 0) return 0;
        return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }

    // What is at `restore` now.
    enum class InPlace { the_watched, missing, no_program, another };
    [[nodiscard]] InPlace in_place(const char* program) const {
        struct stat now_in_place {};
        if (::lstat(restore.c_str(), &now_in_place) != 0) return InPlace::missing;
        if (now_in_place.st_dev != restore_dev || now_in_place.st_ino != restore_ino) return InPlace::another;
        struct stat exe {};
        if (::stat(program, &exe) != 0 || !S_ISREG(exe.st_mode)) return InPlace::no_program;
        return InPlace::the_watched;
    }

    // How the new version's first start ended, when it failed.
    struct Failure {
        enum class Kind { ended, over_time, folder_removed, program_removed } kind = Kind::ended;
        int status = 0;          // its wait status, for `ended`
        bool completed = false;  // its start-up, before it ended
        long long limit_ms = 0;  // the limit it passed, for `over_time`
    };

    // Puts the earlier folder back and starts it, telling it why; never returns.
    [[noreturn]] void put_back(char* const* args, const Failure& failure) {
        forget_started();
        bool back = false;
        if (failure.kind == Failure::Kind::folder_removed) {
            // Nothing in place: the earlier folder takes the name, unless something came meanwhile.
            back = ::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, restore.c_str(), RENAME_NOREPLACE) == 0;
        } else {
            back = ::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, restore.c_str(), RENAME_EXCHANGE) == 0;
        }
        if (!back) ::_exit(1);
        // Brought back once: no later launch asks for a watch of the failed folder.
        if (!request.empty()) ::unlink(request.c_str());
        const int dir = ::open(restore_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        FixedText why{reason.data() + reason_prefix, reason.data() + reason.size()};
        // Only a program the loader could not start (status 127 before it ran any of its
        // own code, its file in place) would certainly fail the same way again.
        bool may_pass_again = true;
        switch (failure.kind) {
        case Failure::Kind::over_time:
            why.add("the new version did not complete its start-up within ");
            why.add(static_cast<unsigned>(failure.limit_ms / 1000));
            why.add(" s");
            break;
        case Failure::Kind::folder_removed:
            why.add("the new version's folder was removed");
            break;
        case Failure::Kind::program_removed:
            why.add("the new version's program was removed");
            break;
        case Failure::Kind::ended:
            if (WIFEXITED(failure.status)) {
                why.add("the new version ended with status ");
                why.add(static_cast<unsigned>(WEXITSTATUS(failure.status)));
                if (WEXITSTATUS(failure.status) == 127 && !failure.completed) may_pass_again = false;
            } else {
                why.add("the new version was ended by signal ");
                why.add(static_cast<unsigned>(WTERMSIG(failure.status)));
            }
            why.add(failure.completed ? " within a minute of completing its start-up" : " before completing its start-up");
            break;
        }
        why.add("; the previous version was put back");
        if (!outside.empty() && may_pass_again) restart_envp[outside_slot] = outside.data();
        // The version put back is the user's application: a kill by name ends it.
        reset_signals();
        ::execve(args[0], args, restart_envp.data());
        ::_exit(127);
    }

    // Runs in the waiter once the earlier process has ended: starts the program as its
    // child and watches it; never returns.
    [[noreturn]] void run(char* const* args) {
        // SIGCHLD at its default too, so that the program's end can be waited for.
        reset_signals();
        forget_started();  // one left by an earlier start says nothing about this one
        struct stat began {};
        if (::lstat(restore.c_str(), &began) != 0) {
            struct stat kept {};
            if (::stat(pending_program.c_str(), &kept) != 0 || !S_ISREG(kept.st_mode)) ::_exit(1);
            put_back(args, Failure{.kind = Failure::Kind::folder_removed});
        }
        restore_dev = began.st_dev;
        restore_ino = began.st_ino;
        // The waiter is a copy of the process that asked for it, under the same name: a
        // kill of every process of that name (the usual answer to a start that hangs)
        // must end the program only, which the watch then sees as an end from outside.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &ignore, nullptr);
        const pid_t watcher = ::getpid();
        const pid_t program = ::fork();
        if (program == 0) {
            // A process group of its own: what it starts ends with it when it fails.
            ::setpgid(0, 0);
            // Nothing watches it once the waiter is gone (killed): until its start-up
            // has completed it ends with it. It clears this itself before it writes its
            // start mark, and the waiter exits only after seeing that mark (or stays
            // while it has not). Set here, in the waiter's only thread's child; a waiter
            // that ended before it was set is seen as a parent changed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != watcher) ::_exit(127);
            reset_signals();
            ::execve(args[0], args, first_envp.data());
            ::_exit(127);
        }
        if (program < 0) ::_exit(1);
        ::setpgid(program, program);
        // Ends the program and everything of its group, and reaps it.
        const auto end_program = [&] {
            ::kill(-program, SIGKILL);
            ::kill(program, SIGKILL);
            int ignored = 0;
            while (::waitpid(program, &ignored, 0) < 0 && errno == EINTR) {
            }
        };
        bool completed = false;  // its start-up
        long long completed_at = 0;
        // The watch let go of, with the program left running. A program that has marked
        // its start-up complete no longer ends with the waiter (it cleared its death
        // signal before the mark), and the waiter exits. One that has not would be
        // killed by that exit: the waiter gives up its lock and start mark and stays,
        // reaping nothing but it, until the program ends.
        const auto let_go = [&]() -> void {
            forget_started();
            if (!completed) {
                ::close_range(3, ~0U, 0);
                int ignored = 0;
                while (::waitpid(program, &ignored, 0) < 0 && errno == EINTR) {
                }
            }
            ::_exit(0);
        };
        const long long began_at = monotonic_ms();
        long long deadline = began_at + start_up_limit_ms;
        long long progress_seen = progress_noted();
        for (;;) {
            // Its end seen without reaping it: its group is still its own to end.
            siginfo_t info{};
            const int waited = ::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT);
            const bool ended = waited == 0 && info.si_pid == program;
            if (waited < 0 && errno != EINTR) let_go();
            const long long now = monotonic_ms();
            if (!completed && has_started()) {
                completed = true;
                completed_at = now;
            }
            if (!completed && start_up_limit_ms > 0) {
                // A start-up that shows it is working gets its time again.
                if (const long long noted = progress_noted(); noted != progress_seen) {
                    progress_seen = noted;
                    deadline = now + start_up_limit_ms;
                }
            }
            // Nothing left to bring back: a kept folder gone, or one without its program,
            // which a rollback could not start.
            struct stat st {};
            if (::lstat(pending.c_str(), &st) != 0 || ::stat(pending_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                let_go();
            }
            const InPlace place = in_place(args[0]);
            // Only over the folder this watch began with: one that someone else put in
            // place meanwhile (another install) is not this watch's to take back.
            if (place == InPlace::another) let_go();
            if (place == InPlace::missing || place == InPlace::no_program) {
                // Nothing to start in place: a failed start, whatever the program does now.
                end_program();
                put_back(args, Failure{.kind = place == InPlace::missing ? Failure::Kind::folder_removed
                                                                         : Failure::Kind::program_removed});
            }
            if (ended) {
                if (completed && info.si_code == CLD_EXITED && info.si_status == 0) {  // a clean quit
                    forget_started();
                    ::_exit(0);
                }
                ::kill(-program, SIGKILL);  // what it left of its group
                int status = 0;
                while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
                }
                put_back(args, Failure{.kind = Failure::Kind::ended, .status = status, .completed = completed});
            }
            if (!completed && start_up_limit_ms > 0 && now >= deadline) {
                end_program();
                put_back(args, Failure{.kind = Failure::Kind::over_time, .limit_ms = start_up_limit_ms});
            }
            // Progress without end is no start-up either.
            if (!completed && start_up_ceiling_ms > 0 && now - began_at >= start_up_ceiling_ms) {
                end_program();
                put_back(args, Failure{.kind = Failure::Kind::over_time, .limit_ms = start_up_ceiling_ms});
            }
            if (completed && now - completed_at >= window_ms) let_go();  // it has started
            const timespec pause{0, 50'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
};

// Starts `argv` as a process of its own (see spawn_detached). With `wait_fd`, a pidfd,
// the new process first waits, holding only that descriptor, until the process behind
// it has ended (or, `wait_for_lock`, a folder: until no process holds a lock on it),
// and then becomes the program; its exec failure can no longer be reported to anyone,
// so the program is checked to be executable here.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, int wait_fd,
                                                const StartWatch* watch, int lock_fd = -1,
                                                bool wait_for_lock = false) {
    if (argv.empty()) return std::unexpected(std::string("empty command line"));
    if (wait_fd >= 0 && ::access(argv[0].c_str(), X_OK) != 0) return std::unexpected(errno_text(errno));
    // Everything the children use is prepared here: between fork and exec only
    // async-signal-safe calls are made.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::optional<PreparedWatch> watching;
    if (watch != nullptr && wait_fd >= 0) watching.emplace(*watch, argv[0]);
    // A program launched for the user runs with the environment this process started
    // with, not the variables it set for itself and its helpers (GDK_BACKEND).
    std::vector<std::string> env = qx::started_environment();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return std::unexpected(errno_text(errno));
    // The program's exec failure comes back through this pipe; a successful exec closes
    // it (close-on-exec), which the read below sees as its end. A waiter closes it as
    // soon as it has let go of this process's files.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(null_fd);
        return std::unexpected(errno_text(err));
    }

    // The intermediate child starts the program and exits at once, so the program is
    // adopted by init and never waits to be reaped here.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const pid_t program = ::fork();
        if (program == 0) {
            // Nor with the real-time CPU limit this process set for its audio threads.
            qx::restore_started_realtime_limit();
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
            if (wait_fd >= 0) {
                // Only the pidfd (and the watch's lock) stays open while waiting: a
                // socket or file of this process held here would outlive it (its bus
                // name, its display connection) into the program's start. The lock is
                // the waiter's for as long as it runs; the programs it starts do not
                // inherit it (close-on-exec).
                reset_signals();
                // Both moved out of the way first: either may sit where the other goes.
                const int waiting = ::fcntl(wait_fd, F_DUPFD, 10);
                const int locked = lock_fd >= 0 ? ::fcntl(lock_fd, F_DUPFD, 10) : -1;
                ::dup2(waiting, 3);
                int keep_from = 4;
                if (locked >= 0) {
                    ::dup2(locked, 4);
                    ::fcntl(4, F_SETFD, FD_CLOEXEC);
                    keep_from = 5;
                }
                ::close_range(static_cast<unsigned>(keep_from), ~0U, 0);
                if (wait_for_lock) {
                    // Shared, and let go of at once: it only waits for the holder.
                    while (::flock(3, LOCK_SH) < 0 && errno == EINTR) {
                    }
                } else {
                    pollfd gone{3, POLLIN, 0};
                    while (::poll(&gone, 1, -1) < 0 && errno == EINTR) {
                    }
                }
                ::close(3);
                if (watching) watching->run(args.data());
                ::execve(args[0], args.data(), envp.data());
                ::_exit(127);
            }
            // None of this process's sockets and files reach the program.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(args[0], args.data(), envp.data());
            const int err = errno;
            [[maybe_unused]] const auto n = ::write(report[1], &err, sizeof err);
            ::_exit(127);
        }
        ::_exit(program < 0 ? 1 : 0);
    }
    const int fork_error = child < 0 ? errno : 0;
    ::close(report[1]);
    ::close(null_fd);
    if (child < 0) {
        ::close(report[0]);
        return std::unexpected(errno_text(fork_error));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("fork failed"));
    if (got == static_cast<ssize_t>(sizeof exec_error)) return std::unexpected(errno_text(exec_error));
    return {};
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
    return start_detached(argv, -1, nullptr);
}

namespace {

std::expected<void, std::string> start_when_gone(pid_t pid, const std::vector<std::string>& argv,
                                                const StartWatch* watch) {
    // A watch holds its folder's lock from here on, through the waiter: a second launch
    // that comes before the waiter has even started finds it taken.
    Fd lock;
    if (watch != nullptr) {
        lock.fd = ::open(watch->pending.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock.fd < 0) return std::unexpected(errno_text(errno));
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return std::unexpected(std::string(kStartWatchedAlready));
            return std::unexpected(errno_text(errno));
        }
        // The watch this call was asked for may have been decided since the caller looked
        // (the earlier folder brought back, its request removed, and the lock let go of):
        // under the lock, a request that is gone is one that stays gone.
        if (!watch->request.empty() && ::access(watch->request.c_str(), F_OK) != 0 && errno == ENOENT) {
            return std::unexpected(std::string(kStartNoLongerAsked));
        }
        // While the lock is held, a start mark is one that this watch's start made.
        if (!watch->started.empty()) ::unlink(watch->started.c_str());
        if (!watch->progress.empty()) ::unlink(watch->progress.c_str());
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::unexpected(errno_text(errno));
    auto started = start_detached(argv, pidfd, watch, lock.fd);
    ::close(pidfd);
    return started;
}

}  // namespace

std::expected<void, std::string> spawn_when_gone(pid_t pid, const std::vector<std::string>& argv) {
    return start_when_gone(pid, argv, nullptr);
}

std::expected<void, std::string> spawn_when_gone(pid_t pid, const std::vector<std::string>& argv,
                                                const StartWatch& watch) {
    return start_when_gone(pid, argv, &watch);
}

std::expected<void, std::string> spawn_when_unlocked(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& argv) {
    Fd held;
    held.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held.fd < 0) return std::unexpected(errno_text(errno));
    return start_detached(argv, held.fd, nullptr, -1, true);
}

}  // namespace qx::desktop
