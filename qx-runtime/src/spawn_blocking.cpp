#include "qx/rt/spawn_blocking.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qx/thread_name.hpp"
#include "spawn_support.hpp"

namespace qx::rt {

namespace detail {

std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string current_exception_text() { return exception_text(std::current_exception()); }

}  // namespace detail

namespace {

// Plain named threads running one io_context, kept for the life of the process.
class BlockingPool {
public:
    BlockingPool() : work_(ioc_.get_executor()) {
        const unsigned n = std::max(8u, 2 * std::thread::hardware_concurrency());
        threads_.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                qx::set_current_thread_name("qx-blocking");
                ioc_.run();
            });
        }
    }
    ~BlockingPool() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace

boost::asio::any_io_executor blocking_pool() {
    static BlockingPool pool;
    return pool.executor();
}

}  // namespace qx::rt
