#include "qx/rt/runtime_clock.hpp"

#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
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
        // The timer lives as long as its wait: the completion carries it. The caller's
        // cancellation slot gets a canceller that reaches the timer only while it is
        // alive: the caller may emit there after the wait has ended (it cannot tell a
        // completion that is queued from a wait still running), and such a late emit
        // then reaches nothing. The slot is left to its owner.
        auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelTimer>(timer);
        // `ex` is the handler's own executor: the completion runs there, as the timer's.
        timer->async_wait([handler = std::move(handler), timer](boost::system::error_code ec) mutable {
            std::move(handler)(ec);
        });
    }

private:
    struct CancelTimer {
        std::weak_ptr<boost::asio::steady_timer> timer;
        void operator()(boost::asio::cancellation_type_t type) const {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto t = timer.lock()) t->cancel();
        }
    };
};

}  // namespace

RuntimeClock& steady_runtime_clock() {
    static SteadyRuntimeClock clock;
    return clock;
}

}  // namespace qx::rt
