#include "qx/rt/runtime_clock.hpp"

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qx::rt {
namespace {

class SteadyRuntimeClock final : public RuntimeClock {
public:
    Instant now() const override { return qx::system_clock().now(); }
    std::int64_t unix_ms() const override { return qx::system_clock().unix_ms(); }
    std::int64_t unix_us() const override { return qx::system_clock().unix_us(); }

    void async_wait_until(Instant deadline, boost::asio::any_io_executor ex, WaitHandler handler) override {
        // The timer lives as long as its wait: the handler carries it.
        auto timer = std::make_shared<boost::asio::steady_timer>(ex, deadline);
        timer->async_wait(boost::asio::consign(std::move(handler), timer));
    }
};

}  // namespace

RuntimeClock& steady_runtime_clock() {
    static SteadyRuntimeClock clock;
    return clock;
}

}  // namespace qx::rt
