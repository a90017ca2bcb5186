#include "qx/rt/detail/wait_list.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "rt_test_support.hpp"

namespace qx::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Coroutines parked on the kit's objects when their io_context is destroyed go with it,
// as its own pending operations do: their frames (and what they hold) are freed, and
// the objects that outlive the context wake nothing on it later.
TEST(ParkedWaiters, GoWithTheirContextAndLaterWakeUpsPostNothing) {
    CancellationToken token;
    VirtualClock clock;
    auto [tx, rx] = Mpsc<int>::bounded(1);
    auto keep = std::make_shared<int>(0);
    const std::weak_ptr<int> frames = keep;
    {
        asio::io_context ioc;
        auto on_token = [](CancellationToken t, std::shared_ptr<int>) -> asio::awaitable<void> { co_await t.cancelled(); };
        auto on_queue = [](MpscSender<int>& sender, std::shared_ptr<int>) -> asio::awaitable<void> {
            for (;;) {  // the second send waits for room
                auto sent = co_await sender.send(1);
                if (!sent) break;
            }
        };
        auto on_clock = [](VirtualClock& c, std::shared_ptr<int>) -> asio::awaitable<void> { co_await sleep(c, 1h); };
        asio::co_spawn(ioc, on_token(token, keep), asio::detached);
        asio::co_spawn(ioc, on_queue(tx, keep), asio::detached);
        asio::co_spawn(ioc, on_clock(clock, keep), asio::detached);
        keep.reset();
        run_until_idle(ioc);
        EXPECT_FALSE(frames.expired());  // all three are parked
    }
    EXPECT_TRUE(frames.expired());
    // Wake-ups after the context is gone only free the waiters' nodes.
    token.cancel();
    const auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 1);
    clock.advance(2h);
}

}  // namespace
}  // namespace qx::rt
