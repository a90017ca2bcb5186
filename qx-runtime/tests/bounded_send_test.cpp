/*
 * Tests send_bounded() and send_all_bounded() on small channels in virtual time. Each test starts
 * the send on an io_context, runs it until idle, then moves the clock or frees a slot and reads
 * the outcome through r. The table covers how a single send ends; the other two tests cover a slot
 * freed in time and one budget shared by a list.
 */
#include "qx/rt/bounded_send.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;
using test::start;

// State of the one-slot channel before the send; a closed one is filled first as well.
enum class Queue { room, full, closed };

struct SendCase {
    const char* name;
    Queue queue;
    bool cancelled;
    // Without a budget the bound gets neither clock nor deadline; zero means a deadline already
    // reached.
    std::optional<Duration> budget;
    SendEnd expect;
};

class SendBounded : public ::testing::TestWithParam<SendCase> {};

// What a single send answers at once or when its bound passes; an undelivered value
// stays with the caller.
TEST_P(SendBounded, AnswersAndKeepsWhatItCouldNotSend) {
    const auto& c = GetParam();
    asio::io_context ioc;
    VirtualClock clock;
    CancellationToken cancel;
    if (c.cancelled) cancel.cancel();
    auto [tx, rx] = Mpsc<std::string>::bounded(1);
    if (c.queue != Queue::room) {
        ASSERT_TRUE(tx.try_send("first"));
    }
    if (c.queue == Queue::closed) rx.close();
    std::string event = "second";
    SendBound bound{.cancel = &cancel};
    if (c.budget) {
        bound.clock = &clock;
        bound.deadline = clock.now() + *c.budget;
    }
    auto r = start(ioc.get_executor(), send_bounded(tx, event, bound));
    run_until_idle(ioc);
    // Budgets above zero only: 200 ms is walked as 199 and then 1. A zero budget must have
    // answered already.
    if (c.expect == SendEnd::timed_out && *c.budget > Duration::zero()) {
        clock.advance(ioc, *c.budget - 1ms);
        EXPECT_FALSE(r->done);  // the whole budget is waited for
        clock.advance(ioc, 1ms);
    }
    ASSERT_TRUE(r->done);
    EXPECT_EQ(*r->value, c.expect);
    // Empty shows that the value was moved out, which only a delivery may do.
    EXPECT_EQ(event.empty(), c.expect == SendEnd::sent);
    if (c.expect != SendEnd::sent) {
        EXPECT_EQ(event, "second");
    }
    // However the send ended, it must leave no timer behind.
    EXPECT_EQ(clock.pending_timers(), 0u);
}

// room_after_the_bounds shows that free room wins over both a cancelled token and a passed
// deadline. The names become part of the test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendBounded,
    ::testing::Values(SendCase{"room", Queue::room, false, std::nullopt, SendEnd::sent},
                      SendCase{"room_after_the_bounds", Queue::room, true, Duration::zero(), SendEnd::sent},
                      SendCase{"receiver_gone", Queue::closed, false, std::nullopt, SendEnd::closed},
                      SendCase{"full_and_cancelled", Queue::full, true, 200ms, SendEnd::cancelled},
                      SendCase{"full_until_the_deadline", Queue::full, false, 200ms, SendEnd::timed_out},
                      SendCase{"full_past_the_deadline", Queue::full, false, Duration::zero(), SendEnd::timed_out}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendBounded, RoomBeforeTheDeadlineDelivers) {
    asio::io_context ioc;
    VirtualClock clock;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    ASSERT_TRUE(tx.try_send(1));
    int event = 2;
    auto r = start(ioc.get_executor(), send_bounded(tx, event, {.clock = &clock, .deadline = clock.now() + 300ms}));
    run_until_idle(ioc);
    clock.advance(ioc, 100ms);
    // Frees the only slot 100 ms into the 300, so the waiting send finishes without the clock
    // moving again.
    EXPECT_EQ(*rx.try_recv(), 1);
    run_until_idle(ioc);
    ASSERT_TRUE(r->done);
    EXPECT_EQ(*r->value, SendEnd::sent);
    EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(SendAllBounded, OneBudgetForTheListKeepsTheRest) {
    asio::io_context ioc;
    VirtualClock clock;
    auto [tx, rx] = Mpsc<int>::bounded(2);
    std::vector<int> events{1, 2, 3, 4};
    // With two slots, 1 and 2 go at once and 3 waits.
    auto r = start(ioc.get_executor(),
                   send_all_bounded(tx, events, {.clock = &clock, .deadline = clock.now() + 300ms}));
    run_until_idle(ioc);
    clock.advance(ioc, 200ms);
    EXPECT_EQ(*rx.try_recv(), 1);  // room for 3; 4 then waits on the same budget
    run_until_idle(ioc);
    // 299 ms in all. A budget for each event would have started afresh for 4 and still be running
    // at 300.
    clock.advance(ioc, 99ms);
    EXPECT_FALSE(r->done);
    clock.advance(ioc, 1ms);
    ASSERT_TRUE(r->done);
    EXPECT_EQ(*r->value, SendEnd::timed_out);
    // Delivered events have left the list, and the one that timed out is still there.
    EXPECT_EQ(events, std::vector<int>{4});
}

}  // namespace
}  // namespace qx::rt
