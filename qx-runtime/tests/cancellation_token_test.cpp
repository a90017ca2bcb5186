/*
 * Checks how cancellation spreads between tokens: from a parent down to its children but not up or
 * across to siblings, between copies, and from a drop guard when its scope ends. The last two
 * tests start cancelled() as a coroutine on an io_context and drive it by hand, so that the waiter
 * is already waiting before anything is cancelled.
 */
#include "qx/rt/cancellation_token.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

using test::start;

TEST(CancellationToken, ChildOfACancelledTokenStartsCancelled) {
    CancellationToken parent;
    parent.cancel();
    EXPECT_TRUE(parent.child().is_cancelled());
    EXPECT_TRUE(parent.child().child().is_cancelled());
}

TEST(CancellationToken, CancellingFlowsDownTheTreeNotUp) {
    CancellationToken root;
    auto a = root.child();
    auto a1 = a.child();
    auto b = root.child();
    a.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(a1.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
    root.cancel();
    root.cancel();  // idempotent
    EXPECT_TRUE(b.is_cancelled());
}

TEST(CancellationToken, CopiesShareOneFlag) {
    CancellationToken a;
    CancellationToken b = a;
    b.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_EQ(a, b);
    // a is already cancelled, so this child starts cancelled too and still differs: equality
    // compares the tokens, not their state.
    EXPECT_FALSE(a == a.child());
}

TEST(CancellationToken, DropGuardCancelsUnlessDisarmed) {
    CancellationToken t1;
    { auto guard = t1.drop_guard(); }
    EXPECT_TRUE(t1.is_cancelled());
    CancellationToken t2;
    {
        auto guard = t2.drop_guard();
        (void)guard.disarm();
    }
    EXPECT_FALSE(t2.is_cancelled());
}

TEST(CancellationToken, CancelledWakesWaitersFromAnotherThread) {
    asio::io_context ioc;
    CancellationToken parent;
    auto child = parent.child();
    auto waiting = start(ioc.get_executor(), child.cancelled());
    run_until_idle(ioc);
    EXPECT_FALSE(waiting->done);
    // Joined before run(), so cancel() has returned by then and the waiter resumes on this thread,
    // the only one running ioc.
    std::thread([&] { parent.cancel(); }).join();
    ioc.run();
    EXPECT_TRUE(waiting->done);
    EXPECT_FALSE(waiting->error);
}

TEST(CancellationToken, CancelledCompletesAtOnceWhenAlreadyCancelled) {
    asio::io_context ioc;
    CancellationToken t;
    t.cancel();
    auto waiting = start(ioc.get_executor(), t.cancelled());
    run_until_idle(ioc);
    EXPECT_TRUE(waiting->done);
}

}  // namespace
}  // namespace qx::rt
