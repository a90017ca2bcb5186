#include "qx/rt/spawn_blocking.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "qx/thread_name.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using test::run;

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
    asio::io_context ioc;
    std::thread::id pool_thread;
    std::string pool_name;
    auto result = run(ioc, [&]() -> asio::awaitable<std::pair<int, std::thread::id>> {
        auto r = co_await spawn_blocking([&] {
            pool_thread = std::this_thread::get_id();
            pool_name = qx::current_thread_name();
            return 42;
        });
        co_return std::pair{r.value(), std::this_thread::get_id()};
    }());
    EXPECT_EQ(result.first, 42);
    EXPECT_EQ(result.second, std::this_thread::get_id());  // ioc runs on this thread
    EXPECT_NE(pool_thread, std::this_thread::get_id());
    EXPECT_EQ(pool_name, "qx-blocking");
}

struct FailureCase {
    const char* name;
    int kind;  // 0 std::exception, 1 anything else
    const char* expect_message;
};

class SpawnBlockingFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SpawnBlockingFailure, ExceptionBecomesAnInternalError) {
    asio::io_context ioc;
    const int kind = GetParam().kind;
    auto r = run(ioc, spawn_blocking([kind]() -> void {
        if (kind == 0) throw std::runtime_error("disk on fire");
        throw 7;
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "internal");
    EXPECT_EQ(r.error().message, GetParam().expect_message);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpawnBlockingFailure,
                         ::testing::Values(FailureCase{"std_exception", 0, "disk on fire"},
                                           FailureCase{"other", 1, "unknown exception"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The application destroys its io_context at exit while blocking work may still run:
// the waiting task goes with the context, and the work's end later reaches nothing.
TEST(SpawnBlocking, WorkEndingAfterTheContextIsGoneCompletesNothing) {
    asio::io_context pool;  // run by hand below, after the caller's context is gone
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool ran = false;
    {
        asio::io_context ioc;
        asio::co_spawn(
            ioc,
            [](std::shared_ptr<int> held, asio::any_io_executor on, bool& flag) -> asio::awaitable<void> {
                auto r = co_await spawn_blocking_on(on, [&flag] {
                    flag = true;
                    return 1;
                });
                (void)r;
                (void)held;
            }(std::move(alive), pool.get_executor(), ran),
            asio::detached);
        ioc.poll();
    }
    // The waiting task was destroyed with its context.
    EXPECT_TRUE(watch.expired());
    pool.run();
    EXPECT_TRUE(ran);
}

// A write that later writes must follow: cancelling the waiting task does not resume it
// before the work has run (spawn_blocking would resume it at once, the work still going).
TEST(SpawnBlocking, ToEndResumesOnlyOnceTheWorkHasRunEvenWhenCancelled) {
    asio::io_context ioc;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> begun;
    std::future<void> started = begun.get_future();
    std::atomic<bool> work_done{false};
    auto job = [&] {
        begun.set_value();
        released.wait();
        work_done = true;
        return 5;
    };
    asio::cancellation_signal signal;
    auto out = std::make_shared<test::Outcome<int>>();
    auto task = [](decltype(job) fn, std::atomic<bool>& done_flag) -> asio::awaitable<int> {
        auto r = co_await spawn_blocking_to_end(std::move(fn));
        EXPECT_TRUE(done_flag.load());
        co_return r.value();
    }(job, work_done);
    asio::co_spawn(ioc, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [out](std::exception_ptr e, int v) {
                       out->done = true;
                       out->error = e;
                       if (!e) out->value = v;
                   }));
    run_until_idle(ioc);
    started.wait();
    signal.emit(asio::cancellation_type::terminal);
    run_until_idle(ioc);
    EXPECT_FALSE(out->done);  // still waiting for the work

    release.set_value();
    ioc.run();  // the wait holds run() until the work's end comes back
    ASSERT_TRUE(out->done);
    EXPECT_FALSE(out->error);
    EXPECT_EQ(out->value, 5);
    EXPECT_TRUE(work_done.load());
}

}  // namespace
}  // namespace qx::rt
