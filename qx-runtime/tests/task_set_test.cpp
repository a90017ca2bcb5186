/*
 * Checks that a TaskSet reports how its tasks ended, aborts or waits for them on request, aborts
 * them when it is destroyed, and runs each on its own strand. Most tests spawn onto an io_context
 * that moves only when the test runs it, with sleeps on a VirtualClock. They run to idle so that
 * tasks reach their first wait, act on the set or a handle, and run again so that the ends arrive.
 */
#include "qx/rt/task_set.hpp"

#include <stdexcept>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "qx/rt/sleep.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::start;

asio::awaitable<void> returns() { co_return; }
// The co_return after the throw is never reached but makes this a coroutine. Without it the
// exception would leave the call itself, before the set had a task to report on.
asio::awaitable<void> throws() {
    throw std::runtime_error("boom");
    co_return;
}
// The tests never advance the clock by an hour, so this task ends only by being aborted.
asio::awaitable<void> sleeps(RuntimeClock& clock) { co_await sleep(clock, 1h); }

struct OutcomeCase {
    const char* name;
    int which;  // 0 returns, 1 throws, 2 sleeps and is aborted
    TaskOutcome::Kind expect;
    const char* expect_message;
};

class TaskSetOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(TaskSetOutcome, JoinNextReportsHowTheTaskEnded) {
    const auto& c = GetParam();
    asio::io_context ioc;
    VirtualClock clock;
    TaskSet set(ioc.get_executor());
    auto handle = set.spawn(c.which == 0 ? returns() : c.which == 1 ? throws() : sleeps(clock));
    run_until_idle(ioc);
    if (c.which == 2) {
        EXPECT_FALSE(handle.is_finished());
        handle.abort();
    }
    auto outcome = run(ioc, set.join_next());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.expect);
    EXPECT_EQ(outcome->id, handle.id());
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(outcome->message().rfind(c.expect_message, 0), 0u) << outcome->message();
    EXPECT_TRUE(handle.is_finished());
    // An outcome is handed out once; an empty set then answers nullopt instead of waiting.
    EXPECT_EQ(run(ioc, set.join_next()), std::nullopt);  // empty now
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskSetOutcome,
                         ::testing::Values(OutcomeCase{"ok", 0, TaskOutcome::Kind::ok, ""},
                                           OutcomeCase{"failed", 1, TaskOutcome::Kind::failed, "boom"},
                                           OutcomeCase{"aborted", 2, TaskOutcome::Kind::aborted,
                                                       "Operation canceled"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TaskSet, AbortAllThenDrainCollectsEverything) {
    asio::io_context ioc;
    VirtualClock clock;
    TaskSet set(ioc.get_executor());
    for (int i = 0; i < 5; ++i) set.spawn(sleeps(clock));
    set.spawn(returns());
    run_until_idle(ioc);
    // The returning task has already ended, yet it counts until its outcome is collected: 5
    // sleeping + 1 ended = 6.
    EXPECT_EQ(set.size(), 6u);
    set.abort_all();
    run(ioc, set.drain());
    EXPECT_TRUE(set.empty());
    // Each aborted sleep must also withdraw its timer from the clock.
    EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(TaskSet, DrainWaitsForTasksToEndOnTheirOwn) {
    asio::io_context ioc;
    VirtualClock clock;
    TaskSet set(ioc.get_executor());
    // The clock is passed as an argument, not captured: the closure is a temporary that is gone
    // when the coroutine resumes, while parameters live in its frame.
    set.spawn([](RuntimeClock& c) -> asio::awaitable<void> { co_await sleep(c, 3s); }(clock));
    auto draining = start(ioc.get_executor(), set.drain());
    run_until_idle(ioc);
    EXPECT_FALSE(draining->done);
    clock.advance(ioc, 3s);
    EXPECT_TRUE(draining->done);
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
    asio::io_context ioc;
    VirtualClock clock;
    TaskHandle handle;
    {
        TaskSet set(ioc.get_executor());
        handle = set.spawn(sleeps(clock));
        run_until_idle(ioc);
    }
    // The context gets a turn after the set is gone, so that the aborted sleep can unwind before
    // the handle is asked.
    run_until_idle(ioc);
    EXPECT_TRUE(handle.is_finished());
}

// A task runs on a strand of its own. Over an io_context the strand is made on the
// context's own executor type, which an any_io_executor holds without a shared
// allocation and runs without a second type-erased hop (every wake-up of a task goes
// through it); over any other executor it wraps that executor.
TEST(TaskSet, EachTaskGetsAStrandOfItsOwnOverTheContextsExecutor) {
    using ContextStrand = asio::strand<asio::io_context::executor_type>;
    using WrappedStrand = asio::strand<asio::any_io_executor>;
    const auto executor_of = [](TaskSet& set, auto& ctx, auto drive) {
        auto seen = std::make_shared<asio::any_io_executor>();
        set.spawn([](std::shared_ptr<asio::any_io_executor> out) -> asio::awaitable<void> {
            *out = co_await asio::this_coro::executor;
        }(seen));
        // The task must have written `seen` before it is read, so the caller supplies the way to
        // run its kind of context to that point.
        drive(ctx);
        return *seen;
    };

    asio::io_context ioc;
    TaskSet set(ioc.get_executor());
    const auto idle = [](asio::io_context& c) { run_until_idle(c); };
    const asio::any_io_executor first = executor_of(set, ioc, idle);
    const asio::any_io_executor second = executor_of(set, ioc, idle);
    // target() gives null when the executor holds another type, so a non-null pointer proves which
    // strand type was used.
    const auto* a = first.target<ContextStrand>();
    const auto* b = second.target<ContextStrand>();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(*a, *b);  // two tasks, two strands
    EXPECT_EQ(a->get_inner_executor(), ioc.get_executor());

    asio::thread_pool pool(1);
    TaskSet on_pool(pool.get_executor());
    // wait() returns once the pool's work has ended and its thread has joined, so reading the
    // result afterwards is no race. The pool takes no further tasks after that.
    const asio::any_io_executor pooled = executor_of(on_pool, pool, [](asio::thread_pool& p) { p.wait(); });
    EXPECT_NE(pooled.target<WrappedStrand>(), nullptr);
}

}  // namespace
}  // namespace qx::rt
