#include "qx/rt/task_set.hpp"

#include <stdexcept>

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
asio::awaitable<void> throws() {
    throw std::runtime_error("boom");
    co_return;
}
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
    EXPECT_EQ(outcome->message().rfind(c.expect_message, 0), 0u) << outcome->message();
    EXPECT_TRUE(handle.is_finished());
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
    EXPECT_EQ(set.size(), 6u);
    set.abort_all();
    run(ioc, set.drain());
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(TaskSet, DrainWaitsForTasksToEndOnTheirOwn) {
    asio::io_context ioc;
    VirtualClock clock;
    TaskSet set(ioc.get_executor());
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
    run_until_idle(ioc);
    EXPECT_TRUE(handle.is_finished());
}

}  // namespace
}  // namespace qx::rt
