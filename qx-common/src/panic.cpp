/*
 * Reports a dying process once, in the log and on standard error, and then lets it end. Three ways
 * lead here: a call to panic, std::terminate, and a fatal signal. The first two log through the
 * normal router, while the signal handler formats its own line and writes straight to the log
 * file's descriptor. g_panicking is shared by all three, so whichever comes first reports and the
 * abort that follows stays silent.
 */
#include "qx/panic.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <unistd.h>

#include <fmt/core.h>

#include "civil_time.hpp"
#include "log_setup_internal.hpp"
#include "qx/log.hpp"
#include "qx/thread_name.hpp"
#include "thread_name_internal.hpp"

namespace qx {
namespace {

constexpr std::string_view kPanicTarget = "qx_desktop_lib";
constexpr std::string_view kUnknownLocation = "<unknown location>";

// Set by the first panic report, so that the abort that follows it (SIGABRT) is not
// reported a second time.
std::atomic<bool> g_panicking{false};
std::atomic<bool> g_hook_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Logs "panic: <description>" with the thread's name.
void log_panic(std::string_view description) {
    // Set before anything that can fail: a crash while logging then goes straight to its default
    // action instead of starting a second report.
    g_panicking.store(true);
    const std::string thread = current_thread_name();
    log::error(kPanicTarget, fmt::format("panic: {}", description), {{"thread", thread}});
}

// Rethrows the current exception only to learn its type and text. Standard error is left to the
// previous handler, and the abort covers the case where there is none or it returns.
[[noreturn]] void on_terminate() {
    std::string what = "std::terminate called without an active exception";
    if (std::exception_ptr ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            what = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            what = "uncaught exception of a type not derived from std::exception";
        }
    }
    if (!g_panicking.load()) {
        log_panic(fmt::format("panicked at {}:\n{}", kUnknownLocation, what));
    }
    // The previous handler writes the standard report and ends the process.
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// Returns string literals, so the signal handler can use it without allocating.
const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// A fixed buffer that signal-handler code appends to (no allocation).
struct SignalBuffer {
    char data[1024];
    std::size_t len = 0;

    void put(std::string_view s) {
        // Cuts off what does not fit: with 1020 bytes held, a 10-byte text adds only its first 4.
        // A long thread name can thus cost the end of a line but never overrun the buffer.
        const std::size_t n = std::min(s.size(), sizeof data - len);
        std::memcpy(data + len, s.data(), n);
        len += n;
    }
    void put_char(char c) { put(std::string_view(&c, 1)); }
    // Drops control characters, where the normal log line escapes them. Bytes from 0x80 up pass
    // unchanged, which keeps UTF-8 names whole.
    void put_quoted(std::string_view s) {
        put_char('"');
        for (char c : s) {
            if (c == '"' || c == '\\') {
                put_char('\\');
                put_char(c);
            } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
                put_char(c);
            }
        }
        put_char('"');
    }
};

// write may take only part of the data, so it goes on from where the last call stopped; on an
// error the rest is given up, as there is nowhere left to report it.
void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Async-signal-safe: formats into stack buffers and writes with write(2), bypassing the
// writer's lock (the faulting thread may hold it).
void on_fatal_signal(int sig, siginfo_t*, void*) {
    // The exchange tests and sets in one step, so when two threads fault together only one writes
    // a report.
    if (!g_panicking.exchange(true)) {
        std::size_t name_len = 0;
        const char* name = detail::current_thread_name_raw(name_len);
        const std::string_view thread(name, name_len);

        SignalBuffer description;
        description.put("panicked at ");
        description.put(kUnknownLocation);
        description.put(":\nfatal signal ");
        description.put(signal_name(sig));

        log::FileSink* sink = log::detail::g_file_sink.load();
        // The log line obeys the same filter as ordinary events; the report on standard error
        // below is written regardless.
        if (sink != nullptr && sink->enabled(log::Level::error, kPanicTarget)) {
            SignalBuffer line;
            char ts[detail::kTimestampLen];
            if (detail::format_timestamp(ts, sink->writer().clock().unix_us())) {
                line.put(std::string_view(ts, sizeof ts));
            } else {
                line.put("<unknown time>");
            }
            // Keep this layout in step with format_line. ERROR already fills the five-character
            // level column, so it needs no padding.
            line.put(" ERROR ");
            line.put(kPanicTarget);
            line.put(": panic: ");
            line.put(std::string_view(description.data, description.len));
            line.put(" thread=");
            line.put_quoted(thread);
            line.put_char('\n');
            const int fd = sink->writer().current_fd();
            if (fd >= 0) write_all(fd, line.data, line.len);
        }

        SignalBuffer report;
        report.put("thread '");
        report.put(thread);
        report.put("' ");
        report.put(std::string_view(description.data, description.len));
        report.put_char('\n');
        write_all(STDERR_FILENO, report.data, report.len);
    }
    // The default action ends the process (and dumps core where enabled).
    std::signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one stays pending and takes the
    // default action when the handler returns.
    std::raise(sig);
}

}  // namespace

// Writes to standard error itself, because std::abort does not go through the terminate handler.
// If a report was already begun, it only aborts.
void panic(std::string_view message, std::source_location location) {
    const std::string description = fmt::format("panicked at {}:{}:{}:\n{}", location.file_name(),
                                                location.line(), location.column(), message);
    if (!g_panicking.load()) {
        log_panic(description);
        const std::string report = fmt::format("thread '{}' {}\n", current_thread_name(), description);
        write_all(STDERR_FILENO, report.data(), report.size());
    }
    std::abort();
}

void install_panic_hook() {
    // Once only: a second pass would save on_terminate as its own previous handler, and it would
    // then call itself without end.
    if (g_hook_installed.exchange(true)) return;
    g_previous_terminate = std::set_terminate(on_terminate);

    // An alternate stack for the installing thread, so a stack overflow there is still
    // reported.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK has an effect only on threads that have an alternate stack. SA_RESETHAND restores
    // the default action on entry, so the same signal does not enter the handler twice.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace qx
