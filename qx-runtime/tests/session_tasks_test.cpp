/*
 * Drives the session supervisor, the cancellable and time-limited sends and the deadline wait on
 * one thread, with time moved by hand on a VirtualClock. Supervisor tests spawn tasks into a
 * Session, whose supervise() moves the task set into the supervisor coroutine; they then advance
 * the clock and look at the shared token, the supervisor's outcome and the captured log lines.
 * Coroutines progress only while the io_context is being run, so a check that something still
 * waits comes after run_until_idle or advance. The send tests use small bounded queues, mostly of
 * one slot, so that a single item fills them.
 */
#include "qx/rt/session_tasks.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/log_capture.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::start;
using qx::log::Level;
using qx::testing::LogCapture;

constexpr std::string_view target = "qx_providers::openai::tasks";
constexpr std::string_view panicked = "session task panicked";
// Log lines are looked up by their text. If the supervisor's wording changed, the count would be
// 0, which the expectations of no warning cannot tell from silence.
constexpr std::string_view late = "session tasks did not exit in time; aborting";

// A session task that runs until the session's token is cancelled, then takes
// `linger` (on the virtual clock) to end. It ignores the token while lingering.
asio::awaitable<void> until_cancelled(CancellationToken cancel, RuntimeClock& clock, Duration linger, bool* ended) {
    co_await cancel.cancelled();
    // An abort during this sleep leaves *ended false, because the line after it is never reached;
    // the grace test tells an abort from a normal end by that.
    if (linger > Duration::zero()) co_await sleep(clock, linger);
    *ended = true;
}

asio::awaitable<void> ends_after(RuntimeClock& clock, Duration d) { co_await sleep(clock, d); }

asio::awaitable<void> panics_after(RuntimeClock& clock, Duration d) {
    co_await sleep(clock, d);
    throw std::runtime_error("bad frame");
}

// Member order matters: the task set needs the context's executor and `cancel` is taken from the
// task set. Destruction runs the other way, so the task set goes before the clock and the context.
struct Session {
    asio::io_context ioc;
    VirtualClock clock;
    LogCapture logs;
    SessionTasks tasks{ioc.get_executor(), CancellationToken(), "openai"};
    CancellationToken cancel = tasks.cancel();
    // Null until supervise() has been called, so tests read it only after that.
    std::shared_ptr<test::Outcome<void>> supervisor;

    // Call it once, after the spawns, since it moves the task set out of `tasks`. Running to idle
    // brings the supervisor to its first wait before the test moves the clock.
    void supervise() {
        supervisor = start(ioc.get_executor(), supervise_session_tasks(std::move(tasks.tasks()), cancel, "openai", clock));
        run_until_idle(ioc);
    }
    std::size_t count(std::string_view message) const { return logs.find(message).size(); }
};

TEST(SupervisorEdge, AllTasksEndingEndsTheSupervisorSilently) {
    // Either order: the empty set seen first (the tasks end while the supervisor waits)
    // or the cancellation seen first (each task's end cancels the token).
    for (const bool cancel_first : {false, true}) {
        Session s;
        s.tasks.spawn(ends_after(s.clock, 1s));
        s.tasks.spawn(ends_after(s.clock, 1s));
        if (cancel_first) {
            // Both end before the supervisor starts: it finds the token cancelled and the set full of ends.
            run_until_idle(s.ioc);
            // The run before this lets both sleeps start at 0 s, so this step brings both to their
            // end at 1 s.
            s.clock.advance(s.ioc, 1s);
        }
        s.supervise();
        s.clock.advance(s.ioc, 2s);
        ASSERT_TRUE(s.supervisor->done) << cancel_first;
        EXPECT_FALSE(s.supervisor->error);
        EXPECT_TRUE(s.logs.lines().empty()) << cancel_first;
        EXPECT_TRUE(s.cancel.is_cancelled());
    }
}

TEST(SupervisorEdge, TheEndOfOneTaskEndsTheSession) {
    Session s;
    bool other_ended = false;
    s.tasks.spawn(ends_after(s.clock, 5s));  // e.g. the socket closing
    // Left alone this task would wait for ever, so its end shows that the first task's end at 5 s
    // cancelled the token.
    s.tasks.spawn(until_cancelled(s.cancel, s.clock, 0s, &other_ended));
    s.supervise();
    s.clock.advance(s.ioc, 5s);
    EXPECT_TRUE(s.cancel.is_cancelled());
    EXPECT_TRUE(other_ended);
    EXPECT_TRUE(s.supervisor->done);
    EXPECT_TRUE(s.logs.lines().empty());
}

// Sets this thread's fair-select rotation so that the supervisor's next select looks
// first at its branch `first` (0: the cancellation, 1: the ended tasks).
void set_fair_start(std::size_t first) {
    // Reading the rotation uses up a turn, so the next select gets taken + 1. With taken = 6 and
    // first = 0 the next would be 7, which is odd and starts at branch 1; one more draw makes it
    // 8, which starts at branch 0.
    const std::size_t taken = detail::next_fair_start();
    if ((taken + 1) % 2 != first) (void)detail::next_fair_start();
}

// The panicking task cancels the token as it ends, so the supervisor finds both the
// cancellation and the failed task ready; the panic is logged whichever it looks at first.
TEST(SupervisorEdge, APanicIsLoggedOnceAndEndsTheSession) {
    for (const std::size_t first : {0u, 1u}) {
        Session s;
        // The rotation belongs to the thread, so no other fair select may run between this call
        // and the supervisor's own.
        set_fair_start(first);
        bool a = false;
        bool b = false;
        s.tasks.spawn(panics_after(s.clock, 1s));
        s.tasks.spawn(until_cancelled(s.cancel, s.clock, 100ms, &a));
        // The panic at 1 s cancels the token, so the two lingering tasks end at 1.1 s and 1.3 s,
        // well inside the 2 s advance.
        s.tasks.spawn(until_cancelled(s.cancel, s.clock, 300ms, &b));
        s.supervise();
        s.clock.advance(s.ioc, 2s);
        EXPECT_TRUE(a && b);
        EXPECT_TRUE(s.supervisor->done);
        // An ASSERT, because the next line takes element 0 of the matches.
        ASSERT_EQ(s.count(panicked), 1u) << first;
        const auto line = s.logs.find(panicked)[0];
        EXPECT_EQ(line.level, Level::error);
        EXPECT_EQ(line.target, target);
        ASSERT_NE(line.field("provider"), nullptr);
        EXPECT_EQ(*line.field("provider"), "openai");
        EXPECT_EQ(s.count(late), 0u);  // the others ended within 400 ms
    }
}

struct GraceCase {
    const char* name;
    Duration linger;  // how long a task keeps running after the cancellation
    bool expect_warning;
};

class SupervisorGrace : public ::testing::TestWithParam<GraceCase> {};

TEST_P(SupervisorGrace, AbortsTasksThatOutstayTheGrace) {
    const auto& c = GetParam();
    Session s;
    bool ended = false;
    s.tasks.spawn(until_cancelled(s.cancel, s.clock, c.linger, &ended));
    s.supervise();
    s.clock.advance(s.ioc, 1s);
    s.cancel.cancel();  // e.g. the consumer dropped the session
    s.clock.advance(s.ioc, 399ms);
    // Only the task that outstays the grace must still be waited for here. In the other case the
    // task ends at exactly 399 ms, so the supervisor may already be done.
    EXPECT_FALSE(s.supervisor->done && c.expect_warning);
    s.clock.advance(s.ioc, 1ms);
    s.clock.advance(s.ioc, 1s);
    // The clock is now 399 ms + 1 ms + 1 s = 1.4 s past the cancellation, so a grace that is still
    // open at 399 ms has to have run out by here.
    ASSERT_TRUE(s.supervisor->done);
    EXPECT_EQ(s.count(late), c.expect_warning ? 1u : 0u);
    if (c.expect_warning) {
        EXPECT_EQ(s.logs.find(late)[0].level, Level::warn);
        EXPECT_FALSE(ended);  // aborted in its linger, never finished
    } else {
        EXPECT_TRUE(ended);
    }
    // The aborted sleep was due at 1 s + 10 s = 11 s and the clock stands at 2.4 s, so its timer
    // must have been withdrawn. The same holds for a timer the supervisor set for the grace.
    EXPECT_EQ(s.clock.pending_timers(), 0u);
}

// 399 ms falls just short of the 400 ms step, while 10 s lies far beyond the time the test
// advances, so that task can end only by being aborted.
INSTANTIATE_TEST_SUITE_P(Cases, SupervisorGrace,
                         ::testing::Values(GraceCase{"ends_in_time", 399ms, false},
                                           GraceCase{"keeps_running", 10s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendOrCancel, FullQueueAndCancelledTokenDropsTheEvent) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    ASSERT_TRUE(tx.try_send(0));
    CancellationToken cancel;
    cancel.cancel();
    EXPECT_FALSE(run(ioc, send_or_cancel(tx, cancel, 1)));
    // The one item is the earlier 0; the refused 1 was not queued.
    EXPECT_EQ(rx.size(), 1u);
}

TEST(SendOrCancel, RoomDeliversEvenWhenCancelled) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    CancellationToken cancel;
    cancel.cancel();
    // A cancelled token refuses an event only when it would have to wait; with a free slot the
    // event still goes in.
    EXPECT_TRUE(run(ioc, send_or_cancel(tx, cancel, 1)));
    EXPECT_EQ(*rx.try_recv(), 1);
}

TEST(SendOrCancel, WaitsForRoomUntilCancelled) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    ASSERT_TRUE(tx.try_send(0));
    CancellationToken cancel;
    auto first = start(ioc.get_executor(), send_or_cancel(tx, cancel, 1));
    run_until_idle(ioc);
    EXPECT_FALSE(first->done);
    EXPECT_EQ(*rx.try_recv(), 0);  // room: the waiting event goes in
    run_until_idle(ioc);
    ASSERT_TRUE(first->done);
    EXPECT_TRUE(*first->value);
    // The 1 took the freed slot, so the queue is full again and the 2 must wait. This time nothing
    // is received, and the cancellation ends the wait with false.
    auto second = start(ioc.get_executor(), send_or_cancel(tx, cancel, 2));
    run_until_idle(ioc);
    EXPECT_FALSE(second->done);
    cancel.cancel();
    run_until_idle(ioc);
    ASSERT_TRUE(second->done);
    EXPECT_FALSE(*second->value);
}

TEST(SendOrCancel, ReceiverGoneDropsTheEvent) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    { auto gone = std::move(rx); }
    // The queue is empty and this token is never cancelled, so only the missing receiver can make
    // the result false.
    EXPECT_FALSE(run(ioc, send_or_cancel(tx, CancellationToken(), 1)));
}

struct SendAllCase {
    const char* name;
    std::size_t capacity;  // the second event fails when the queue holds only one
    std::vector<int> expect_queued;
    bool expect_result;
};

class SendAllOrCancel : public ::testing::TestWithParam<SendAllCase> {};

TEST_P(SendAllOrCancel, StopsAtTheFirstFailure) {
    const auto& c = GetParam();
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(c.capacity);
    CancellationToken cancel;
    cancel.cancel();  // a full queue then fails at once
    // With capacity 1 the 1 goes in, the 2 meets a full queue and a cancelled token and fails, and
    // the 3 is not sent. With capacity 8 nothing has to wait, so the cancelled token does not
    // matter.
    EXPECT_EQ(run(ioc, send_all_or_cancel(tx, cancel, std::vector<int>{1, 2, 3})), c.expect_result);
    std::vector<int> queued;
    while (auto v = rx.try_recv()) queued.push_back(*v);
    // Events queued before the failure stay there; a false result does not take them back.
    EXPECT_EQ(queued, c.expect_queued);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendAllOrCancel,
                         ::testing::Values(SendAllCase{"second_fails", 1, {1}, false},
                                           SendAllCase{"all_go_through", 8, {1, 2, 3}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendAllOrCancel, EmptyListIsTrue) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    EXPECT_TRUE(run(ioc, send_all_or_cancel(tx, CancellationToken(), std::vector<int>{})));
}

TEST(SendFinal, GivesUpAfter200msOnTheFirstAndDropsTheRest) {
    asio::io_context ioc;
    VirtualClock clock;
    auto [tx, rx] = Mpsc<std::string>::bounded(1);
    ASSERT_TRUE(tx.try_send("full"));
    auto sending = start(ioc.get_executor(), send_final(tx, std::vector<std::string>{"error", "closed"}, clock));
    run_until_idle(ioc);
    clock.advance(ioc, 199ms);
    EXPECT_FALSE(sending->done);
    clock.advance(ioc, 1ms);
    // Being done at 200 ms shows that "closed" got no wait of its own: a second limit would have
    // kept the send going until 400 ms.
    ASSERT_TRUE(sending->done);
    EXPECT_EQ(*rx.try_recv(), "full");
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);  // both dropped
}

TEST(SendFinal, EachEventGetsAFreshLimit) {
    asio::io_context ioc;
    VirtualClock clock;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    ASSERT_TRUE(tx.try_send(0));
    auto sending = start(ioc.get_executor(), send_final(tx, std::vector<int>{1, 2}, clock));
    run_until_idle(ioc);
    clock.advance(ioc, 150ms);
    EXPECT_EQ(*rx.try_recv(), 0);  // room for 1 after 150 ms
    // This run lets the 1 take the freed slot, so the wait of the 2 starts at 150 ms.
    run_until_idle(ioc);
    clock.advance(ioc, 150ms);      // 2 has waited 150 ms of its own 200
    // The clock stands at 300 ms, so one 200 ms limit shared by both events would have ended the
    // send by now.
    EXPECT_FALSE(sending->done);
    EXPECT_EQ(*rx.try_recv(), 1);
    run_until_idle(ioc);
    ASSERT_TRUE(sending->done);
    EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(SendClosingPair, DeliversErrorThenClosedThenCancels) {
    asio::io_context ioc;
    VirtualClock clock;
    // Four slots hold both events at once, so neither send waits and the clock need not move.
    auto [tx, rx] = Mpsc<std::string>::bounded(4);
    CancellationToken cancel;
    run(ioc, send_closing_pair(tx, cancel, std::string("error"), std::string("network error: reset"), clock));
    EXPECT_EQ(*rx.try_recv(), "error");
    EXPECT_EQ(*rx.try_recv(), "network error: reset");
    EXPECT_TRUE(cancel.is_cancelled());
}

struct DeadlineCase {
    const char* name;
    std::optional<Duration> at;  // from now; nullopt: no deadline
    bool expect_done;
};

class WaitDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(WaitDeadline, CompletesAtTheInstantOrNever) {
    const auto& c = GetParam();
    asio::io_context ioc;
    VirtualClock clock;
    std::optional<Instant> deadline;
    // The offset is added to the virtual now, so -1 s gives an instant that has passed before the
    // wait starts.
    if (c.at) deadline = clock.now() + *c.at;
    auto waiting = start(ioc.get_executor(), wait_deadline(clock, deadline));
    run_until_idle(ioc);
    EXPECT_EQ(waiting->done, c.at && *c.at <= Duration::zero());  // a past instant completes at once
    // A day is far beyond the 3 s deadline, and stands in for "never" in the case without one.
    clock.advance(ioc, 24h);
    EXPECT_EQ(waiting->done, c.expect_done);
    ioc.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitDeadline,
                         ::testing::Values(DeadlineCase{"past", -1s, true}, DeadlineCase{"future", 3s, true},
                                           DeadlineCase{"none", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx::rt
