#include "qx/rt/selector.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/task_set.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/allocation_count.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::run_on_strand;
using test::start;

// A plain thread that sends 0, 1, ... n - 1 in order, yielding while the queue is full
// and pausing after each value when `pause` is given.
std::thread send_in_order(MpscSender<int>& tx, int n, std::chrono::microseconds pause = {}) {
    return std::thread([&tx, n, pause] {
        for (int i = 0; i < n;) {
            if (tx.try_send(i)) {
                ++i;
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
            } else {
                std::this_thread::yield();
            }
        }
    });
}

// Always-ready branches are taken as `select` takes them: fair rotates, biased keeps order.
TEST(Selector, PollsInTheOrderOfItsMode) {
    asio::io_context ioc;
    CancellationToken cancelled;
    cancelled.cancel();
    auto [tx, rx] = Mpsc<int>::unbounded();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(i));
    struct Case {
        SelectMode mode;
        std::array<int, 2> wins;
    };
    for (const Case c : {Case{fair, {100, 100}}, Case{biased, {200, 0}}}) {
        auto wins = run_on_strand(ioc, [&]() -> asio::awaitable<std::array<int, 2>> {
            Selector next(c.mode, on_recv(rx), on_cancel(cancelled));
            std::array<int, 2> w{};
            for (int i = 0; i < 200; ++i) {
                auto r = co_await next();
                ++w[r.index()];
            }
            co_return w;
        }());
        EXPECT_EQ(wins, c.wins);
    }
}

// A wake-up by the queue leaves the tick's timer armed: values and ticks arrive in the
// order they happen, the one timer stays the only one, and ending the loop releases
// every wait, so the io_context runs out of work.
TEST(Selector, KeepsItsWaitsArmedAcrossCallsAndEndsThemWhenDestroyed) {
    asio::io_context ioc;
    VirtualClock clock;
    CancellationToken token;
    auto [tx, rx] = Mpsc<int>::unbounded();
    std::vector<std::string> seen;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(clock, 20ms, MissedTick::skip, clock.now() + 20ms);
        Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
        for (;;) {
            auto r = co_await next();
            if (r.index() == 0) co_return;
            if (r.index() == 1) {
                const auto& v = std::get<1>(r);
                if (!v) co_return;
                seen.push_back("value " + std::to_string(*v));
            } else {
                seen.push_back("tick");
            }
        }
    };
    auto done = start(asio::make_strand(ioc), loop());
    run_until_idle(ioc);
    EXPECT_EQ(clock.pending_timers(), 1u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tx.try_send(i));
        run_until_idle(ioc);
        EXPECT_EQ(clock.pending_timers(), 1u) << i;
    }
    clock.advance(ioc, 20ms);
    ASSERT_TRUE(tx.try_send(3));
    run_until_idle(ioc);
    clock.advance(ioc, 20ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"value 0", "value 1", "value 2", "tick", "value 3", "tick"}));
    EXPECT_EQ(clock.pending_timers(), 1u);

    tx.reset();  // closed and empty: the loop ends
    ioc.restart();
    ioc.run();   // returns only once no wait is left armed
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(clock.pending_timers(), 0u);
}

// Two runtime threads, no strand from the caller, a sender on a plain thread and a fast
// tick on the steady clock: every value arrives once and in order, and the cancellation
// ends the loop.
TEST(Selector, DeliversEveryValueOnceAcrossThreads) {
    asio::io_context ioc{2};
    auto [tx, rx] = Mpsc<int>::bounded(16);
    CancellationToken token;
    constexpr int kValues = 5000;
    std::vector<int> got;
    int ticks = 0;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(steady_runtime_clock(), 1ms, MissedTick::skip);
        Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
        for (;;) {
            auto r = co_await next();
            if (r.index() == 0) co_return;
            if (r.index() == 2) {
                ++ticks;
                continue;
            }
            const auto& v = std::get<1>(r);
            if (!v) co_return;
            got.push_back(*v);
            if (got.size() == kValues) token.cancel();
        }
    };
    auto done = start(asio::make_strand(ioc), loop());
    std::thread sender = send_in_order(tx, kValues);
    std::thread second([&ioc] { ioc.run(); });
    ioc.run();
    second.join();
    sender.join();
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

// A loop woken by its tick again and again, on the steady clock: once the first wake-ups
// are behind it, parking the call, starting the tick's wait and ending it allocate
// nothing (the call parks in a place kept for the selector's life, the tick waits on one
// timer kept by the interval, and the rest comes from Asio's recycled memory); nor does
// a tick handled at its wake-up, with the call parked.
TEST(Selector, AWakeUpByTheTickAllocatesNothing) {
    for (const bool at_wake : {false, true}) {
        SCOPED_TRACE(at_wake ? "handled at its wake-up" : "resuming the call");
        asio::io_context ioc{1};
        CancellationToken token;
        auto [tx, rx] = Mpsc<int>::bounded(4);
        std::size_t allocations = 0;
        int resumes = 0;
        auto loop = [&]() -> asio::awaitable<void> {
            Interval tick(steady_runtime_clock(), 1ms, MissedTick::skip, steady_runtime_clock().now() + 1ms);
            Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
            int ticks = 0;
            std::optional<qx::testing::AllocationCount> count;
            // Takes a tick; false once the count is done.
            auto counted = [&] {
                if (++ticks == 20) count.emplace();  // the recycled memory is there by now
                if (ticks < 120) return true;
                allocations = count->value();
                return false;
            };
            if (at_wake) next.handle_at_wake<2>([&](Instant) { return counted(); });
            for (;;) {
                auto r = co_await next();
                ++resumes;
                if (r.index() != 2 || ticks >= 120 || !counted()) co_return;
            }
        };
        auto done = start(asio::make_strand(ioc), loop());
        ioc.run();
        ASSERT_TRUE(done->done);
        EXPECT_FALSE(done->error);
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(resumes, at_wake ? 1 : 120);  // handled at its wake-up: only the last one comes back
    }
}

// A branch handled at its wake-up: ticks are taken where their wait ends while the call
// stays parked; the handling can hand a value to the call after all, its exception is
// thrown from the call, and the other branches still end the call as usual.
TEST(Selector, HandlesABranchAtItsWakeUpWithoutResumingTheCall) {
    asio::io_context ioc;
    VirtualClock clock;
    CancellationToken token;
    auto [tx, rx] = Mpsc<int>::unbounded();
    std::vector<std::string> seen;
    int handled = 0;
    int resumes = 0;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(clock, 20ms, MissedTick::skip, clock.now() + 20ms);
        Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
        next.handle_at_wake<2>([&](Instant) {
            ++handled;
            if (handled == 4) throw std::runtime_error("tick failed");
            return handled != 3;  // the third goes to the call
        });
        for (;;) {
            std::variant<CancelBranch::Cancelled, std::optional<int>, Instant> r;
            try {
                r = co_await next();
            } catch (const std::runtime_error& e) {
                seen.push_back(e.what());
                continue;
            }
            ++resumes;
            if (r.index() == 0) co_return;
            if (r.index() == 1) {
                seen.push_back("value " + std::to_string(*std::get<1>(r)));
            } else {
                seen.push_back("tick " + std::to_string(handled));
            }
        }
    };
    auto done = start(asio::make_strand(ioc), loop());
    run_until_idle(ioc);
    clock.advance(ioc, 40ms);  // two ticks, handled where they fire
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(resumes, 0);
    ASSERT_TRUE(tx.try_send(7));
    run_until_idle(ioc);
    clock.advance(ioc, 40ms);  // the third goes to the call, the fourth throws there
    clock.advance(ioc, 20ms);  // the fifth is handled again
    token.cancel();
    run_until_idle(ioc);
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(handled, 5);
    EXPECT_EQ(seen, (std::vector<std::string>{"value 7", "tick 3", "tick failed"}));
    EXPECT_EQ(resumes, 3);  // the value, the third tick and the cancellation
    EXPECT_EQ(clock.pending_timers(), 0u);
}

// A queue's branch handled at its wake-up: the sender wakes it from outside the task, so
// the values are handled in a handler posted to the task's executor, one after another,
// while the call stays parked; the one the handling declines goes to the call.
TEST(Selector, HandlesAQueueAtItsWakeUpOnTheTasksExecutor) {
    asio::io_context ioc;
    CancellationToken token;
    auto [tx, rx] = Mpsc<int>::unbounded();
    std::vector<int> handled;
    std::vector<int> returned;
    auto loop = [&]() -> asio::awaitable<void> {
        Selector next(fair, on_recv(rx), on_cancel(token));
        next.handle_at_wake<0>([&](std::optional<int>& v) {
            if (!v || *v == 3) return false;
            handled.push_back(*v);
            return true;
        });
        for (;;) {
            auto r = co_await next();
            if (r.index() == 1) co_return;
            const auto& v = std::get<0>(r);
            if (!v) co_return;
            returned.push_back(*v);
        }
    };
    auto done = start(asio::make_strand(ioc), loop());
    run_until_idle(ioc);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));  // queued behind the first: handled next, still parked
    EXPECT_TRUE(handled.empty());  // nothing runs on the sender's stack
    run_until_idle(ioc);
    EXPECT_EQ(handled, (std::vector<int>{1, 2}));
    EXPECT_TRUE(returned.empty());
    ASSERT_TRUE(tx.try_send(3));
    ASSERT_TRUE(tx.try_send(4));  // the call, running again, polls it itself
    run_until_idle(ioc);
    EXPECT_EQ(returned, (std::vector<int>{3, 4}));
    ASSERT_TRUE(tx.try_send(5));  // parked again: handled where it arrives
    run_until_idle(ioc);
    EXPECT_EQ(handled, (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(returned, (std::vector<int>{3, 4}));
    token.cancel();
    run_until_idle(ioc);
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
}


// Four runtime threads and no strand: a tick handled at its wake-up on the steady
// clock's timer never runs while the call runs on another thread, though a sender on a
// plain thread wakes the queue's branch all the while. The handling and the loop share
// the task's state without a lock, as a task's code does.
TEST(Selector, HandlesABranchAtItsWakeUpOnlyWhileTheCallIsParkedAcrossThreads) {
    asio::io_context ioc{4};
    auto [tx, rx] = Mpsc<int>::bounded(16);
    CancellationToken token;
    constexpr int kValues = 2000;
    std::atomic<bool> in_handling{false};
    std::atomic<int> overlaps{0};
    std::vector<int> got;
    int handled = 0;  // the task's state: written by the handling, read by the loop
    int seen = 0;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(steady_runtime_clock(), 200us, MissedTick::skip);
        Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
        next.handle_at_wake<2>([&](Instant) {
            in_handling.store(true);
            ++handled;
            // A handling that takes a moment, for the queue's wake-up to come meanwhile.
            const auto until = std::chrono::steady_clock::now() + 20us;
            while (std::chrono::steady_clock::now() < until) {
            }
            in_handling.store(false);
            return handled % 7 != 0;  // every seventh tick goes to the call
        });
        for (;;) {
            auto r = co_await next();
            if (in_handling.load()) overlaps.fetch_add(1);
            seen = handled;
            if (r.index() == 0) co_return;
            if (r.index() == 2) continue;
            const auto& v = std::get<1>(r);
            if (!v) co_return;
            got.push_back(*v);
            if (got.size() == kValues) token.cancel();
        }
    };
    auto done = start(asio::make_strand(ioc), loop());
    std::thread sender = send_in_order(tx, kValues, 20us);  // the ticks come in between
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    sender.join();
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(seen, 0);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

// On the steady clock's timer kept by the interval: ticks handled at their wake-up
// re-arm that timer inside its own completion; a cancellation of the parked call (the
// losing side of `||`) takes nothing and leaves the tick's wait armed and handled; a
// plain tick() beside the selector's armed wait shares the interval; the cancellation
// branch ends the loop.
TEST(Selector, HandlesTicksAtTheSteadyClocksKeptTimer) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ioc{1};
    CancellationToken token;
    auto [tx, rx] = Mpsc<int>::unbounded();
    RuntimeClock& clock = steady_runtime_clock();
    int handled = 0;
    std::vector<std::string> seen;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(clock, 1ms, MissedTick::skip, clock.now() + 1ms);
        Selector next(fair, on_cancel(token), on_recv(rx), on_tick(tick));
        next.handle_at_wake<2>([&](Instant) { return ++handled != 10; });
        auto r = co_await next();  // the tenth tick comes back to the call
        seen.push_back("tick " + std::to_string(r.index()) + " " + std::to_string(handled));

        // The call polls a tick itself when one is due as it starts; else the sleep wins.
        for (;;) {
            auto raced = co_await (next() || sleep(clock, 20ms));
            if (std::holds_alternative<std::monostate>(raced)) break;
        }
        seen.push_back("cancelled call");
        const int during_sleep = handled - 10;

        EXPECT_TRUE(tx.try_send(5));
        do r = co_await next();
        while (r.index() != 1);
        seen.push_back("value " + std::to_string(*std::get<1>(r)));
        co_await tick.tick();  // beside the selector's armed wait on the same interval
        seen.push_back("plain tick");

        token.cancel();
        do r = co_await next();
        while (r.index() != 0);
        seen.push_back("cancelled");
        EXPECT_GT(during_sleep, 0);
    };
    auto done = start(asio::make_strand(ioc), loop());
    ioc.run();
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(seen, (std::vector<std::string>{"tick 2 10", "cancelled call", "value 5", "plain tick", "cancelled"}));
}

// A queue's wake-up left to be handled on the task's executor (a task of a set, on its
// strand) can find the selector's call gone when it runs: the call was resumed by
// another branch and its selector ended, or the task was aborted meanwhile. The left
// handling then does nothing; the value is never handled.
TEST(Selector, AWakeUpLeftToTheTasksExecutorFindsTheSelectorGone) {
    enum class End { by_another_branch, by_abort };
    for (const End end : {End::by_another_branch, End::by_abort}) {
        SCOPED_TRACE(end == End::by_another_branch ? "another branch" : "abort");
        asio::io_context ioc;
        VirtualClock clock;
        auto [tx, rx] = Mpsc<int>::unbounded();
        TaskSet tasks(ioc.get_executor());
        int handled = 0;
        bool returned = false;
        auto task = [&]() -> asio::awaitable<void> {
            Interval tick(clock, 20ms, MissedTick::skip, clock.now() + 20ms);
            int in_frame = 0;  // the handling touches the task's frame
            Selector next(biased, on_tick(tick), on_recv(rx));
            next.handle_at_wake<1>([&](std::optional<int>&) {
                ++in_frame;
                ++handled;
                return true;
            });
            auto r = co_await next();
            returned = r.index() == 0;
        };
        auto handle = tasks.spawn(task());
        run_until_idle(ioc);
        ASSERT_EQ(clock.pending_timers(), 1u);
        if (end == End::by_another_branch) {
            clock.advance(20ms);  // the tick's completion is queued first
        } else {
            handle.abort();       // the abort is queued first
        }
        ASSERT_TRUE(tx.try_send(1));  // the call is still parked: its handling is left queued behind
        run_until_idle(ioc);
        EXPECT_EQ(handled, 0);
        EXPECT_EQ(returned, end == End::by_another_branch);
        auto outcome = tasks.try_join_next();
        ASSERT_TRUE(outcome && *outcome);
        EXPECT_EQ((*outcome)->aborted(), end == End::by_abort);
        EXPECT_EQ(rx.size(), 1u);  // still queued
        EXPECT_EQ(clock.pending_timers(), 0u);
    }
}

// A cancellation of the call that comes while a handling runs (here the handling asks
// for it itself) ends the call with operation_aborted as the handling ends; the
// selector's end then ends the tick's wait the handling had started again.
TEST(Selector, ACancellationDuringAHandlingEndsTheCallAsTheHandlingEnds) {
    asio::io_context ioc;
    VirtualClock clock;
    asio::cancellation_signal cancel;
    int handled = 0;
    bool aborted = false;
    auto loop = [&]() -> asio::awaitable<void> {
        Interval tick(clock, 20ms, MissedTick::skip, clock.now() + 20ms);
        Selector next(fair, on_tick(tick));
        next.handle_at_wake<0>([&](Instant) {
            if (++handled == 2) cancel.emit(asio::cancellation_type::terminal);
            return true;
        });
        try {
            co_await next();
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
    };
    bool done = false;
    asio::co_spawn(asio::make_strand(ioc), loop(), asio::bind_cancellation_slot(cancel.slot(), [&done](std::exception_ptr e) {
                       done = true;
                       EXPECT_FALSE(e);
                   }));
    run_until_idle(ioc);
    clock.advance(ioc, 60ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(clock.pending_timers(), 0u);
}

// Sets a flag when the frame that holds it is destroyed, and notes the thread (when asked).
struct FrameGuard {
    std::atomic<bool>* gone;
    std::thread::id* destroyed_on = nullptr;
    ~FrameGuard() {
        if (destroyed_on != nullptr) *destroyed_on = std::this_thread::get_id();
        gone->store(true);
    }
};

// An io_context destroyed with a task parked in a selector destroys the task there and
// then, whatever its call waits for: nothing queued, its handling at a queue's wake-up
// left queued, or its resumption queued. Its waits (a tick on the steady clock's kept
// timer, the queue) end with it.
TEST(Selector, AnIoContextDestroyedWithAParkedCallDestroysTheTask) {
    enum class Queued { nothing, handling, resumption };
    for (const Queued queued : {Queued::nothing, Queued::handling, Queued::resumption}) {
        SCOPED_TRACE(static_cast<int>(queued));
        auto ioc = std::make_unique<asio::io_context>(1);
        auto [tx, rx] = Mpsc<int>::unbounded();
        std::atomic<bool> gone{false};
        int handled = 0;
        auto task = [&](MpscReceiver<int> rx) -> asio::awaitable<void> {
            FrameGuard guard{&gone};
            Interval tick(steady_runtime_clock(), 1h, MissedTick::skip, steady_runtime_clock().now() + 1h);
            Selector next(fair, on_recv(rx), on_tick(tick));
            if (queued == Queued::handling) {
                next.handle_at_wake<0>([&](std::optional<int>&) { return ++handled > 0; });
            }
            for (;;) co_await next();
        };
        auto done = start(asio::make_strand(*ioc), task(std::move(rx)));
        run_until_idle(*ioc);
        if (queued != Queued::nothing) {
            ASSERT_TRUE(tx.try_send(1));
        }
        ioc.reset();
        EXPECT_TRUE(gone.load());
        EXPECT_FALSE(done->done);
        EXPECT_EQ(handled, 0);
        EXPECT_TRUE(tx.is_closed());  // the receiver went with the task
    }
}

// A sender on a plain thread sends in a loop to a task parked in a selector while the
// task's io_context is destroyed, round after round: a wake-up the sender is delivering
// at that moment (the parked call, or the handling at the queue's wake-up) keeps the
// context's shutdown waiting, so the task is destroyed by the shutdown, on its thread,
// and the sender touches no freed context. So also when a wait parked on the context
// before its first strand was made (the strands' service is then the younger): the
// sender's delivery to the task's strand is queued there and destroyed by the shutdown,
// never on the sender's thread (where the task's end, which leaves the context's parked
// waiters, would wait for the lock the sender holds). (The sanitizer presets check the rest.)
TEST(Selector, AnIoContextDestroyedUnderASendingThreadDestroysTheTaskItself) {
    for (const bool parked_before_strand : {false, true}) {
        for (const bool at_wake : {false, true}) {
            SCOPED_TRACE(std::string(at_wake ? "handled at its wake-up" : "resuming the call") +
                         (parked_before_strand ? ", a wait parked before the strand" : ""));
            for (int round = 0; round < 200; ++round) {
                auto ioc = std::make_unique<asio::io_context>(1);
                auto [tx, rx] = Mpsc<int>::bounded(4);
                auto [other_tx, other_rx] = Mpsc<int>::unbounded();
                if (parked_before_strand) {
                    // A plain wait on the context's own executor, before any strand exists.
                    start(ioc->get_executor(), [](MpscReceiver<int> rx) -> asio::awaitable<void> {
                        co_await rx.recv();
                    }(std::move(other_rx)));
                    ioc->poll();
                }
                std::atomic<bool> gone{false};
                std::atomic<int> received{0};
                std::thread::id destroyed_on;
                auto task = [&](MpscReceiver<int> rx) -> asio::awaitable<void> {
                    FrameGuard guard{&gone, &destroyed_on};
                    Selector next(fair, on_recv(rx));
                    if (at_wake) {
                        next.handle_at_wake<0>([&](std::optional<int>&) {
                            received.fetch_add(1);
                            return true;
                        });
                    }
                    for (;;) {
                        co_await next();
                        received.fetch_add(1);
                    }
                };
                auto done = start(asio::make_strand(*ioc), task(std::move(rx)));
                std::atomic<bool> stop{false};
                std::thread sender([&stop, tx = std::move(tx)]() mutable {
                    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                        if (!tx.try_send(i)) std::this_thread::yield();
                    }
                });
                const int until = 1 + round % 16;
                while (received.load() < until) ioc->run_one();
                ioc.reset();
                EXPECT_TRUE(gone.load()) << round;
                stop.store(true);
                sender.join();
                EXPECT_EQ(destroyed_on, std::this_thread::get_id()) << round;
                if (!gone.load() || destroyed_on != std::this_thread::get_id()) return;
            }
        }
    }
}

// Whether `e` is the selector's refusal, with `what` in its text.
bool refused(const std::exception_ptr& e, std::string_view what) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::logic_error& le) {
        return std::string_view(le.what()).find(what) != std::string_view::npos;
    } catch (...) {
    }
    return false;
}

// A selector needs a serialising executor. On the own executor of an io_context that two
// threads run, its first call is refused with a clear error, before it takes anything;
// on a strand over the same context it works, and a later call from an executor other
// than the first call's is refused as well.
TEST(Selector, IsRefusedOffAStrand) {
    asio::io_context ioc{2};
    auto [tx, rx] = Mpsc<int>::unbounded();
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto run_both = [&ioc] {
        ioc.restart();
        std::thread second([&ioc] { ioc.run(); });
        ioc.run();
        second.join();
    };
    {
        Selector next(fair, on_recv(rx));
        auto call = [&]() -> asio::awaitable<void> { co_await next(); };
        auto off = start(ioc.get_executor(), call());
        run_both();
        ASSERT_TRUE(off->done);
        EXPECT_TRUE(refused(off->error, "needs a serialising executor"));
        EXPECT_EQ(rx.size(), 2u);  // nothing taken
    }
    Selector next(fair, on_recv(rx));
    auto call = [&]() -> asio::awaitable<std::optional<int>> { co_return std::get<0>(co_await next()); };
    auto on_strand = start(asio::make_strand(ioc), call());
    run_both();
    ASSERT_TRUE(on_strand->done);
    EXPECT_FALSE(on_strand->error);
    EXPECT_EQ(on_strand->value, std::optional<std::optional<int>>(1));
    auto other_strand = start(asio::make_strand(ioc), call());
    run_both();
    ASSERT_TRUE(other_strand->done);
    EXPECT_TRUE(refused(other_strand->error, "other than its first call's"));
    EXPECT_EQ(rx.size(), 1u);
}

// A second call on a selector while its first call waits (two tasks on one strand
// sharing it) is refused; the first call keeps waiting and gets the value.
TEST(Selector, ASecondCallWhileOneWaitsIsRefused) {
    asio::io_context ioc;
    auto [tx, rx] = Mpsc<int>::unbounded();
    Selector next(fair, on_recv(rx));
    std::atomic<bool> first_gone{false};
    auto strand = asio::make_strand(ioc);
    auto guarded_call = [&]() -> asio::awaitable<std::optional<int>> {
        FrameGuard guard{&first_gone};
        co_return std::get<0>(co_await next());
    };
    auto call = [&]() -> asio::awaitable<std::optional<int>> { co_return std::get<0>(co_await next()); };
    auto first = start(strand, guarded_call());
    run_until_idle(ioc);
    auto second = start(strand, call());
    run_until_idle(ioc);
    ASSERT_TRUE(second->done);
    EXPECT_TRUE(refused(second->error, "while another of its calls waits"));
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(first_gone.load());
    ASSERT_TRUE(tx.try_send(7));
    run_until_idle(ioc);
    ASSERT_TRUE(first->done);
    EXPECT_FALSE(first->error);
    EXPECT_EQ(first->value, std::optional<std::optional<int>>(7));
}

}  // namespace
}  // namespace qx::rt
