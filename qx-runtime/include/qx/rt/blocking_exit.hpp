#pragma once

// The process's last step with blocking work still running: work that must end (a
// store's commit) is waited for, within a bound; work that cannot be waited for (a
// key-store call waiting for its password prompt) marks itself, and is left behind.
//
//     auto load = [] { const rt::AbandonAtExit abandonable; return keys->read(...); };
//     ...
//     return rt::end_blocking_work(code, std::chrono::seconds(5));   // main's last line

#include <chrono>

namespace qx::rt {

// Marks the blocking-pool job that creates it (on its own thread) as one the process
// may end without: end_blocking_work does not wait for it. Outside a job it does nothing.
class AbandonAtExit {
public:
    AbandonAtExit();
    AbandonAtExit(const AbandonAtExit&) = delete;
    AbandonAtExit& operator=(const AbandonAtExit&) = delete;
};

// For the process's last step, once the quit has done what it must: waits at most
// `bound` for the blocking jobs that are not marked AbandonAtExit, then returns `code`
// when no job runs any more. Otherwise the jobs left (the marked ones, and any that
// outlasted the bound) are logged ("exiting without waiting for blocking work", with
// `jobs` and `longest_ms`), output is flushed, and the process ends at once with `code`,
// running no destructors (waiting for them would keep the process, and what it holds,
// alive). With a zero bound it is end_blocking_work(code) of spawn_blocking.hpp.
[[nodiscard]] int end_blocking_work(int code, std::chrono::milliseconds bound);

}  // namespace qx::rt
