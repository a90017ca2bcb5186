#include "qx/rt/spawn_blocking.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "qx/log.hpp"
#include "qx/rt/blocking_exit.hpp"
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

// The process that ends with a blocking job still running: run as a child of the test
// below (this binary again, with QX_BLOCKING_EXIT_PROBE set; left out of the test list
// by its DISABLED_ name), it starts a job that sleeps
// 30 s, waits until the job runs, and ends as an application does after its quit.
TEST(SpawnBlockingExitProbe, DISABLED_EndsWhileAJobSleeps) {
    if (std::getenv("QX_BLOCKING_EXIT_PROBE") == nullptr) GTEST_SKIP() << "run by the test below";
    // The log as lines on standard error, for the test to read.
    class StderrSink final : public log::Sink {
    public:
        bool enabled(log::Level, std::string_view) const override { return true; }
        void write(const log::Event& e) override {
            std::string line(e.message);
            for (const auto& f : e.fields) line += " " + std::string(f.name()) + "=" + std::string(f.value());
            line += "\n";
            (void)!::write(2, line.data(), line.size());
        }
    };
    log::add_sink(std::make_shared<StderrSink>());
    boost::asio::io_context ioc;
    std::atomic<bool> began{false};
    boost::asio::co_spawn(ioc, spawn_blocking([&] {
        began = true;
        std::this_thread::sleep_for(std::chrono::seconds(30));
    }), boost::asio::detached);
    while (!began) ioc.run_for(std::chrono::milliseconds(10));
    std::exit(end_blocking_work(3));
}

// After its quit the process ends at once, without waiting for the blocking pool to join
// a job that is still running, and says what it left behind.
TEST(SpawnBlocking, AProcessEndsWithoutWaitingForAJobStillRunning) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    ASSERT_GT(n, 0);
    self.resize(static_cast<std::size_t>(n));
    std::string filter = "--gtest_filter=SpawnBlockingExitProbe.DISABLED_EndsWhileAJobSleeps";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("QX_BLOCKING_EXIT_PROBE=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Its end, with a guard well below the job's 30 s.
    int status = 0;
    bool ended = false;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < guard) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::string err;
    char buf[4096];
    for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(got));
    ::close(out[0]);
    ASSERT_TRUE(ended) << "the process waited for its blocking job\n" << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 3) << err;
    EXPECT_NE(err.find("exiting without waiting for blocking work jobs=1"), std::string::npos) << err;
}

// The last step waits, within its bound, for a job that must end (a store's commit),
// and leaves behind only a job marked as one the process may end without (a key-store
// call waiting for its prompt).
TEST(SpawnBlockingDeathTest, TheLastStepWaitsForWorkThatMustEndAndLeavesOnlyWhatIsMarked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto asked = std::chrono::steady_clock::now();
    // The job that must end says so on standard error, which the death test reads.
    EXPECT_EXIT(
        {
            boost::asio::io_context ioc;
            std::atomic<int> began{0};
            boost::asio::co_spawn(ioc, spawn_blocking([&] {
                ++began;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                constexpr std::string_view done = "the store's commit ended\n";
                (void)!::write(2, done.data(), done.size());
            }), boost::asio::detached);
            boost::asio::co_spawn(ioc, spawn_blocking([&] {
                const AbandonAtExit abandonable;
                ++began;
                std::this_thread::sleep_for(std::chrono::seconds(30));
            }), boost::asio::detached);
            while (began < 2) ioc.run_for(std::chrono::milliseconds(10));
            std::_Exit(end_blocking_work(5, std::chrono::seconds(10)));
        },
        ::testing::ExitedWithCode(5), "the store's commit ended");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
}

}  // namespace
}  // namespace qx::rt
