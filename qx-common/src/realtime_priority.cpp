#include "qx/realtime_priority.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qx/log.hpp"
#include "qx/thread_name.hpp"

namespace qx {
namespace {

constexpr std::string_view kTarget = "qx::realtime";

std::atomic<bool> g_allowed{true};
std::atomic<bool> g_withdrawn{false};
std::atomic<int> g_demoted{0};       // threads the handler moved back, summed over its runs
std::atomic<int> g_wake_fd{-1};      // the guard thread's pipe, written by the handler
rlimit g_limit{};                    // the limit as set, restored by the handler (written once, before)
std::atomic<bool> g_limit_set{false};  // RLIMIT_RTTIME holds g_limit
rlimit g_started_limit{};            // RLIMIT_RTTIME as the process started (written once, before g_limit_set)

// The kernel's sigaction for rt_sigaction (the libc one differs in layout).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// The kernel's directory entry as getdents64 returns it.
struct KernelDirent {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Moves thread `tid` to normal priority when it runs under a real-time policy; whether
// it did. System calls only (async-signal-safe).
bool demote(pid_t tid) noexcept {
    const long policy = syscall(SYS_sched_getscheduler, tid);
    if (policy < 0) return false;
    const long base = policy & ~static_cast<long>(SCHED_RESET_ON_FORK);
    if (base != SCHED_FIFO && base != SCHED_RR) return false;
    sched_param normal{};
    return syscall(SYS_sched_setscheduler, tid, SCHED_OTHER, &normal) == 0;
}

// Whether this SIGXCPU is the real-time limit's: at its soft limit the kernel raises
// RLIMIT_RTTIME by a second before it signals, so the limit no longer reads as set. Any
// other (RLIMIT_CPU, the whole process's CPU time; or one sent with kill) leaves it.
bool realtime_limit_signalled() noexcept {
    if (!g_limit_set.load(std::memory_order_relaxed)) return false;
    rlimit now{};
    if (syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, nullptr, &now) != 0) return false;
    return now.rlim_cur != g_limit.rlim_cur;
}

// A SIGXCPU that is not the real-time limit's takes its default course (the process
// ends): the default disposition back, and the signal sent again, delivered as the
// handler returns (it is blocked until then).
void resend_with_default_action() noexcept {
    KernelSigaction fallback{};
    fallback.handler = SIG_DFL;
    (void)syscall(SYS_rt_sigaction, SIGXCPU, &fallback, nullptr, sizeof fallback.mask);
    (void)syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), SIGXCPU);
}

// SIGXCPU: a real-time thread ran past the soft limit. Every real-time thread of the
// process goes back to normal priority (the one that ran too long cannot be told apart
// from here, and the others would keep asking for the same trouble), the soft limit is
// put back (the kernel raises it by a second at each signal), and the guard thread is
// woken to log. Only system calls and lock-free atomics: nothing here allocates or locks.
void on_sigxcpu(int) {
    const int saved_errno = errno;
    if (!realtime_limit_signalled()) {
        resend_with_default_action();
        errno = saved_errno;
        return;
    }
    g_withdrawn.store(true, std::memory_order_relaxed);
    int demoted = 0;
    const int dir = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const KernelDirent*>(buffer + at);
                at += entry->reclen;
                pid_t tid = 0;
                bool digits = entry->name[0] != '\0';
                for (const char* c = entry->name; *c != '\0'; ++c) {
                    if (*c < '0' || *c > '9') {
                        digits = false;
                        break;
                    }
                    tid = tid * 10 + (*c - '0');
                }
                if (digits && demote(tid)) ++demoted;
            }
        }
        syscall(SYS_close, dir);
    } else if (demote(static_cast<pid_t>(syscall(SYS_gettid)))) {
        ++demoted;  // no /proc: at least the thread that took the signal
    }
    g_demoted.fetch_add(demoted, std::memory_order_relaxed);
    syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, &g_limit, nullptr);
    if (const int fd = g_wake_fd.load(std::memory_order_relaxed); fd >= 0) {
        const char byte = 1;
        (void)syscall(SYS_write, fd, &byte, 1);
    }
    errno = saved_errno;
}

// The guard's thread: at normal priority, it logs the first withdrawal and then only
// drains the pipe.
void guard_thread(int fd) {
    set_current_thread_name("qx-rt-guard");
    sched_param normal{};
    (void)sched_setscheduler(0, SCHED_OTHER, &normal);  // whatever its creator ran at
    bool logged = false;
    char byte = 0;
    for (;;) {
        const ssize_t n = read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!std::exchange(logged, true)) {
            try {
                log::warn(kTarget, "real-time priority withdrawn: a thread ran too long without blocking",
                          {{"threads", g_demoted.load(std::memory_order_relaxed)},
                           {"limit_ms", static_cast<std::int64_t>(kRealtimeSoftLimit.count())}});
            } catch (...) {  // nothing to do about a log that fails
            }
        }
    }
}

std::once_flag g_guard_once;

void install_guard_now() {
    // The thread and the handler first: once the limit is set, a real-time thread past it
    // must find the handler there (SIGXCPU's default ends the process).
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        // The reading end blocks; the handler's end must never.
        (void)fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
        try {
            std::thread(guard_thread, fds[0]).detach();
            g_wake_fd.store(fds[1], std::memory_order_relaxed);
        } catch (...) {
            close(fds[0]);
            close(fds[1]);
        }
    }

    rlimit now{};
    if (getrlimit(RLIMIT_RTTIME, &now) != 0) now = {RLIM_INFINITY, RLIM_INFINITY};
    const auto us = [](std::chrono::milliseconds ms) {
        return static_cast<rlim_t>(std::chrono::duration_cast<std::chrono::microseconds>(ms).count());
    };
    // Never above what is set already (an unprivileged process cannot raise its hard limit).
    const rlim_t hard = now.rlim_max == RLIM_INFINITY ? us(kRealtimeHardLimit) : std::min(now.rlim_max, us(kRealtimeHardLimit));
    const rlim_t soft = std::min({hard, us(kRealtimeSoftLimit), now.rlim_cur});
    g_limit = rlimit{soft, hard};
    g_started_limit = now;

    struct sigaction action{};
    action.sa_handler = on_sigxcpu;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGXCPU, &action, nullptr) != 0) {
        // Without the handler a thread past the limit would end the process: no limit,
        // and no real-time priority either.
        g_withdrawn.store(true, std::memory_order_relaxed);
        return;
    }
    if (setrlimit(RLIMIT_RTTIME, &g_limit) == 0) {
        g_limit_set.store(true, std::memory_order_relaxed);
    } else {
        const int e = errno;
        try {
            log::warn(kTarget, "real-time CPU limit not set; real-time priority off",
                      {{"errno", e}, {"error", std::generic_category().message(e)}});
        } catch (...) {
        }
        g_withdrawn.store(true, std::memory_order_relaxed);
    }
}

// Logs the outcome for `kind` unless one was logged for it already.
void log_outcome_once(std::string_view kind, bool granted, int error, std::string_view reason) noexcept {
    static std::mutex mutex;
    static std::vector<std::string> logged;  // guarded by mutex
    try {
        {
            std::lock_guard lock(mutex);
            if (std::find(logged.begin(), logged.end(), kind) != logged.end()) return;
            logged.emplace_back(kind);
        }
        if (granted) {
            log::info(kTarget, "real-time priority granted", {{"thread", kind}, {"priority", kRealtimePriority}});
        } else if (error != 0) {
            log::info(kTarget, "real-time priority refused",
                      {{"thread", kind}, {"errno", error}, {"error", std::generic_category().message(error)}});
        } else {
            log::info(kTarget, "real-time priority refused", {{"thread", kind}, {"error", reason}});
        }
    } catch (...) {  // a thread's start does not fail over its log line
    }
}

}  // namespace

void install_realtime_guard() noexcept {
    try {
        std::call_once(g_guard_once, install_guard_now);
    } catch (...) {
        g_withdrawn.store(true, std::memory_order_relaxed);
    }
}

void restore_started_realtime_limit() noexcept {
    if (!g_limit_set.load(std::memory_order_relaxed)) return;
    if (syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, &g_started_limit, nullptr) == 0) return;
    // Raising the hard limit takes the privilege; without it, the soft limit as high as
    // the hard one allows.
    const rlimit soft_only{std::min(g_started_limit.rlim_cur, g_limit.rlim_max), g_limit.rlim_max};
    (void)syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, &soft_only, nullptr);
}

bool realtime_priority_withdrawn() noexcept { return g_withdrawn.load(std::memory_order_relaxed); }

bool raise_to_realtime_priority(std::string_view kind) noexcept {
    if (!g_allowed.load(std::memory_order_relaxed)) return false;
    install_realtime_guard();
    if (g_withdrawn.load(std::memory_order_relaxed)) {
        log_outcome_once(kind, false, 0, "withdrawn: a real-time thread ran past its CPU limit");
        return false;
    }
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    // Threads and processes this thread starts (a pool's workers, a child program) begin at
    // normal priority again. The system call, on this thread alone (Linux schedules threads
    // one by one), rather than pthread_setschedparam: that one also keeps the policy in the
    // thread's descriptor, which pthread_create then copies into every new thread. Refused
    // (EPERM) without the privilege or an RLIMIT_RTPRIO allowance: stay as we are.
    const bool granted = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
    const int error = granted ? 0 : errno;
    if (granted && g_withdrawn.load(std::memory_order_relaxed)) {
        // The guard fired while this thread asked: it goes back with the others.
        sched_param normal{};
        (void)sched_setscheduler(0, SCHED_OTHER, &normal);
        log_outcome_once(kind, false, 0, "withdrawn: a real-time thread ran past its CPU limit");
        return false;
    }
    log_outcome_once(kind, granted, error, {});
    return granted;
}

void set_realtime_priority_allowed(bool allowed) noexcept { g_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace qx
