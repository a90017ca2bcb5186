#include "qx/rt/runtime_clock.hpp"

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qx::rt {
namespace {

class SteadyRuntimeClock final : public RuntimeClock {
public:
    Instant now() const override { return qx::system_clock().now(); }
    std::int64_t unix_ms() const override { return qx::system_clock().unix_ms(); }
    std::int64_t unix_us() const override { return qx::system_clock().unix_us(); }

    void async_wait_until(Instant deadline, boost::asio::any_io_executor ex, WaitHandler handler) override {
        namespace asio = boost::asio;
        // The timer lives as long as its wait: the handler carries it. The wait leaves
        // its cancellation handler, which points at the timer, in the caller's slot after
        // it completes; the caller may still emit there (it cannot tell a completion that
        // is queued from a wait still running), so the slot is cleared before the handler
        // runs, while the timer is alive, and such a late emit reaches nothing.
        auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto handler_ex = asio::get_associated_executor(handler, ex);
        timer->async_wait(asio::bind_cancellation_slot(
            slot, asio::bind_executor(std::move(handler_ex),
                                      [handler = std::move(handler), timer](boost::system::error_code ec) mutable {
                                          asio::get_associated_cancellation_slot(handler).clear();
                                          std::move(handler)(ec);
                                      })));
    }
};

}  // namespace

RuntimeClock& steady_runtime_clock() {
    static SteadyRuntimeClock clock;
    return clock;
}

}  // namespace qx::rt
