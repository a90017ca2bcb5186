#pragma once

// A set of tasks that run on their own and are collected one by one as they end.
// Each task runs on a strand of the set's executor; aborting it delivers terminal
// cancellation to the operation it is waiting on (or the next one it starts), so the
// task ends at its next co_await with system_error(operation_aborted) — abort is
// cooperative at await points, a task that never awaits cannot be aborted.
//
//     rt::TaskSet tasks(ex);
//     tasks.spawn(writer_task(rx));
//     tasks.spawn(health_task(clock, token));
//     while (auto done = co_await tasks.join_next()) {
//         if (done->failed()) log_failure(done->message());
//     }                                      // nullopt: nothing left in the set
//
// Destroying the set aborts the tasks still running (their outcomes are dropped).

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/rt/detail/wait_list.hpp"

namespace qx::rt {

// How a task ended.
struct TaskOutcome {
    enum class Kind { ok, failed, aborted };
    std::uint64_t id = 0;        // the task's id within its set (TaskHandle::id)
    Kind kind = Kind::ok;
    std::exception_ptr error;    // what a failed task threw

    [[nodiscard]] bool ok() const { return kind == Kind::ok; }
    [[nodiscard]] bool failed() const { return kind == Kind::failed; }
    [[nodiscard]] bool aborted() const { return kind == Kind::aborted; }
    // The text of a failed task's exception ("unknown exception" when not a std::exception).
    [[nodiscard]] std::string message() const;
};

namespace detail {
struct TaskControl;
struct TaskSetState;
}  // namespace detail

// A handle to one spawned task; copies refer to the same task. Outlives the set safely.
class TaskHandle {
public:
    TaskHandle() = default;
    // Asks the task to end (terminal cancellation at its current or next await).
    void abort() const;
    // Whether the task has ended.
    [[nodiscard]] bool is_finished() const;
    [[nodiscard]] std::uint64_t id() const;

private:
    friend class TaskSet;
    explicit TaskHandle(std::shared_ptr<detail::TaskControl> c) : control_(std::move(c)) {}
    std::shared_ptr<detail::TaskControl> control_;
};

class TaskSet {
public:
    // Tasks run on strands of `ex`.
    explicit TaskSet(boost::asio::any_io_executor ex);
    TaskSet(TaskSet&&) noexcept;
    TaskSet& operator=(TaskSet&&) noexcept;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    // Aborts the tasks still running.
    ~TaskSet();

    // Starts `task` at once (posted to its strand) and adds it to the set.
    TaskHandle spawn(boost::asio::awaitable<void> task);

    // Tasks running or ended but not yet collected.
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }

    // The next ended task; nullopt when the set is empty. Waits while tasks run and none
    // has ended. Throws system_error(operation_aborted) when cancelled (nothing is taken).
    boost::asio::awaitable<std::optional<TaskOutcome>> join_next();

    // Without waiting: the next ended task (some), the set is empty (some nullopt), or
    // tasks run and none has ended (nullopt).
    std::optional<std::optional<TaskOutcome>> try_join_next();

    // Aborts every running task; they stay in the set until collected.
    void abort_all();

    // Waits for every task to end and drops their outcomes.
    boost::asio::awaitable<void> drain();

    // Completes when try_join_next would answer; signature void(error_code).
    template <class CompletionToken>
    auto wait_ready(CompletionToken&& token);

private:
    std::shared_ptr<detail::TaskSetState> state_;
    boost::asio::any_io_executor ex_;
};

namespace detail {
struct TaskSetState {
    std::mutex mutex;
    std::deque<TaskOutcome> ended;                                         // guarded by mutex
    std::unordered_map<std::uint64_t, std::shared_ptr<TaskControl>> running;  // guarded by mutex
    std::uint64_t next_id = 1;                                             // guarded by mutex
    WaitList waiters;                                                      // guarded by mutex
    bool ready() const { return !ended.empty() || running.empty(); }
};
}  // namespace detail

template <class CompletionToken>
auto TaskSet::wait_ready(CompletionToken&& token) {
    auto* s = state_.get();
    return detail::async_wait_until(state_, s->mutex, s->waiters, [s] { return s->ready(); },
                                    std::forward<CompletionToken>(token));
}

// A select branch with the next ended task (nullopt: the set is empty).
class JoinBranch {
public:
    using result_type = std::optional<TaskOutcome>;
    explicit JoinBranch(TaskSet& set) : set_(&set) {}
    std::optional<result_type> poll() { return set_->try_join_next(); }
    template <class CompletionToken>
    auto wait(CompletionToken&& token) {
        return set_->wait_ready(std::forward<CompletionToken>(token));
    }

private:
    TaskSet* set_;
};

[[nodiscard]] inline JoinBranch on_join(TaskSet& set) { return JoinBranch(set); }

}  // namespace qx::rt
