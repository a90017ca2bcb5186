/*
 * Runs a set of coroutines, each on its own strand, and collects their outcomes. spawn() enters a
 * task as running; its completion handler moves it to the ended queue and takes the waiters to
 * wake, and try_join_next() and join_next() hand outcomes out in the order the tasks ended. An
 * abort goes through the TaskControl that handle, set and handler share: first the flag, then a
 * terminal cancellation on the task's strand. Destroying or replacing a set aborts what it still
 * runs.
 */
#include "qx/rt/task_set.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "spawn_support.hpp"

namespace qx::rt {

namespace asio = boost::asio;

namespace detail {
namespace {
// The task's strand. Over an io_context's own executor the strand is made on that
// executor's concrete type: such a strand fits inside an any_io_executor, which then
// copies without a shared allocation and runs handlers without a second type-erased
// hop, on every wake-up of the task.
asio::any_io_executor make_task_strand(asio::any_io_executor ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(std::move(ex));
}
}  // namespace

struct TaskControl {
    explicit TaskControl(asio::any_io_executor ex) : strand(make_task_strand(std::move(ex))) {}
    std::uint64_t id = 0;                     // fixed once spawned
    asio::any_io_executor strand;
    asio::cancellation_signal signal;         // used only on `strand`
    // Stored before the cancellation is posted, so the completion handler can tell an abort from a
    // failure.
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
};
}  // namespace detail

std::string TaskOutcome::message() const {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return detail::exception_text(std::current_exception());
    }
}

void TaskHandle::abort() const {
    // A handle without a task has nothing to abort, and is_finished() calls it finished.
    if (!control_) return;
    control_->abort_requested.store(true);
    // The signal belongs to the task's strand: emit it there.
    asio::post(control_->strand, [c = control_] {
        // The task may have ended while this was queued; the signal is then left alone.
        if (!c->finished.load()) c->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::is_finished() const { return !control_ || control_->finished.load(); }

std::uint64_t TaskHandle::id() const { return control_ ? control_->id : 0; }

TaskSet::TaskSet(asio::any_io_executor ex) : state_(std::make_shared<detail::TaskSetState>()), ex_(std::move(ex)) {}

TaskSet::TaskSet(TaskSet&&) noexcept = default;

TaskSet& TaskSet::operator=(TaskSet&& o) noexcept {
    if (this != &o) {
        // Must come before state_ is replaced, as the old tasks are reachable only through it
        // here.
        abort_all();
        state_ = std::move(o.state_);
        ex_ = std::move(o.ex_);
    }
    return *this;
}

TaskSet::~TaskSet() { abort_all(); }

TaskHandle TaskSet::spawn(asio::awaitable<void> task) {
    auto control = std::make_shared<detail::TaskControl>(ex_);
    {
        // Entered before co_spawn, so the completion handler finds the entry however soon the task
        // ends.
        std::lock_guard lock(state_->mutex);
        control->id = state_->next_id++;
        state_->running.emplace(control->id, control);
    }
    // Weak, so a task that outlives the set does not keep the set's state alive.
    std::weak_ptr<detail::TaskSetState> weak = state_;
    auto on_end = [weak, control](std::exception_ptr error) {
        control->finished.store(true);
        TaskOutcome outcome{control->id, TaskOutcome::Kind::ok, nullptr};
        if (error) {
            // The flag matters only when an exception ended the task: one that returned normally
            // despite an abort request stays ok.
            outcome.kind = control->abort_requested.load() ? TaskOutcome::Kind::aborted : TaskOutcome::Kind::failed;
            outcome.error = std::move(error);
        }
        auto state = weak.lock();
        if (!state) return;  // the set is gone; nobody collects
        // Declared ahead of the lock and so destroyed after it: the waiters are let go with the
        // mutex free.
        detail::TakenWaiters woken;
        std::lock_guard lock(state->mutex);
        state->running.erase(control->id);
        state->ended.push_back(std::move(outcome));
        woken = state->waiters.take_all();
    };
    asio::co_spawn(control->strand, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(), std::move(on_end)));
    return TaskHandle(std::move(control));
}

std::size_t TaskSet::size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    // A task that has ended counts until its outcome is collected.
    return state_->running.size() + state_->ended.size();
}

// Three answers: nullopt while tasks run but none has ended, an engaged optional holding nullopt
// once the set is empty, otherwise the oldest outcome. The set must not have been moved from.
std::optional<std::optional<TaskOutcome>> TaskSet::try_join_next() {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended.empty()) {
        TaskOutcome outcome = std::move(state_->ended.front());
        state_->ended.pop_front();
        return std::optional<TaskOutcome>(std::move(outcome));
    }
    if (state_->running.empty()) return std::optional<TaskOutcome>();
    return std::nullopt;
}

asio::awaitable<std::optional<TaskOutcome>> TaskSet::join_next() {
    for (;;) {
        if (auto r = try_join_next()) co_return std::move(*r);
        // A wake-up is only a hint, as another joiner may take the outcome first, so the loop
        // looks again.
        co_await wait_ready(asio::use_awaitable);
    }
}

void TaskSet::abort_all() {
    if (!state_) return;
    // Copied out under the lock so that the aborts are posted without holding it.
    std::vector<std::shared_ptr<detail::TaskControl>> running;
    {
        std::lock_guard lock(state_->mutex);
        running.reserve(state_->running.size());
        for (auto& [id, control] : state_->running) running.push_back(control);
    }
    for (auto& control : running) TaskHandle(control).abort();
}

asio::awaitable<void> TaskSet::drain() {
    for (;;) {
        std::optional<TaskOutcome> ended = co_await join_next();
        if (!ended) co_return;
    }
}

}  // namespace qx::rt
