#include "qx/rt/run_on.hpp"

#include <stdexcept>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "qx/rt/oneshot.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// The caller's tasks run on one io_context, the work on a strand of another, so that the
// test decides when each side runs.
struct RunOnTest : ::testing::Test {
    // Runs both sides until neither has anything left to do.
    void run_all() {
        while (run_until_idle(work_io) + run_until_idle(caller_io) > 0) {
        }
    }

    asio::io_context caller_io;
    asio::io_context work_io;
    Strand strand = asio::make_strand(work_io);
};

// The completion of a caller task, cancelled through `signal`. It has no executor of its
// own, so that co_spawn hands an emit on `signal` to the task at once (a handler with an
// executor has it posted there first).
struct Ended {
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return signal->slot(); }
    void operator()(std::exception_ptr e, int = 0) const {
        *done = true;
        *error = e;
    }
    asio::cancellation_signal* signal;
    bool* done;
    std::exception_ptr* error;
};

// Waits for the value `rx` brings; records whether it ran on `strand`.
asio::awaitable<int> wait_for(OneshotReceiver<int> rx, Strand strand, bool* on_strand) {
    *on_strand = strand.running_in_this_thread();
    auto v = co_await rx.recv();
    if (!v) throw std::runtime_error("sender dropped");
    co_return *v;
}

TEST_F(RunOnTest, RunsThereAndAnswersHere) {
    auto [tx, rx] = Oneshot<int>::channel();
    bool on_strand = false;
    bool back_home = false;
    auto caller = [](Strand strand, OneshotReceiver<int> rx, bool* on_strand, bool* back_home,
                     asio::io_context* home) -> asio::awaitable<int> {
        auto work = wait_for(std::move(rx), strand, on_strand);
        const int v = co_await run_on(strand, std::move(work));
        *back_home = home->get_executor().running_in_this_thread();
        // A coroutine without a value, and one that throws.
        auto nothing = []() -> asio::awaitable<void> { co_return; }();
        co_await run_on(strand, std::move(nothing));
        auto failing = []() -> asio::awaitable<int> {
            throw std::runtime_error("bad");
            co_return 0;
        }();
        try {
            (void)co_await run_on(strand, std::move(failing));
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what()) == "bad" ? v : -1;
        }
        co_return -2;
    };
    auto out = test::start(caller_io.get_executor(), caller(strand, std::move(rx), &on_strand, &back_home, &caller_io));
    run_all();
    (void)tx.send(7);
    run_all();
    ASSERT_TRUE(out->done);
    ASSERT_FALSE(out->error);
    EXPECT_EQ(out->value, 7);
    EXPECT_TRUE(on_strand);
    EXPECT_TRUE(back_home);
}

// Cancelling the caller's wait ends the coroutine on its own executor; the caller sees
// operation_aborted.
TEST_F(RunOnTest, CancellingTheCallerCancelsTheCoroutine) {
    auto [tx, rx] = Oneshot<int>::channel();
    bool on_strand = false;
    asio::cancellation_signal cancel;
    std::exception_ptr error;
    bool done = false;
    auto work = wait_for(std::move(rx), strand, &on_strand);
    asio::co_spawn(caller_io, run_on(strand, std::move(work)), Ended{&cancel, &done, &error});
    run_all();
    ASSERT_TRUE(on_strand);
    cancel.emit(asio::cancellation_type::terminal);
    run_all();
    ASSERT_TRUE(done);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    (void)tx.send(1);  // nobody listens any more
}

// The caller is cancelled after the coroutine has ended but before the caller has
// resumed with its result. The cancellation belongs to a wait that is over and reaches
// nothing: not the caller's next call, which runs to its end, and not the memory of the
// caller's wait, which is gone once the caller has resumed and ended (the late emit is
// run on the coroutine's executor only after that).
TEST_F(RunOnTest, ACancellationAfterTheEndReachesNothing) {
    for (const bool calls_again : {false, true}) {
        SCOPED_TRACE(calls_again ? "the caller calls again" : "the caller ends");
        auto [tx1, rx1] = Oneshot<int>::channel();
        auto [tx2, rx2] = Oneshot<int>::channel();
        std::vector<int> results;
        bool on_strand = false;
        auto caller = [](Strand strand, OneshotReceiver<int> rx1, OneshotReceiver<int> rx2, bool calls_again,
                         std::vector<int>* results, bool* on_strand) -> asio::awaitable<void> {
            // This task deals with its cancellation itself, and goes on.
            co_await asio::this_coro::throw_if_cancelled(false);
            auto first = wait_for(std::move(rx1), strand, on_strand);
            results->push_back(co_await run_on(strand, std::move(first)));
            if (!calls_again) co_return;
            auto second = wait_for(std::move(rx2), strand, on_strand);
            results->push_back(co_await run_on(strand, std::move(second)));
        };
        asio::cancellation_signal cancel;
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(caller_io, caller(strand, std::move(rx1), std::move(rx2), calls_again, &results, &on_strand),
                       Ended{&cancel, &done, &error});
        run_until_idle(caller_io);  // the first call starts
        run_until_idle(work_io);
        (void)tx1.send(1);
        run_until_idle(work_io);    // the first coroutine ends; the caller's resumption waits
        cancel.emit(asio::cancellation_type::terminal);
        run_until_idle(caller_io);  // the caller takes the result and calls again or ends
        run_until_idle(work_io);    // the late cancellation arrives (with the second coroutine)
        (void)tx2.send(2);
        run_all();
        ASSERT_TRUE(done);
        EXPECT_FALSE(error);
        EXPECT_EQ(results, calls_again ? (std::vector<int>{1, 2}) : (std::vector<int>{1}));
    }
}

}  // namespace
}  // namespace qx::rt
