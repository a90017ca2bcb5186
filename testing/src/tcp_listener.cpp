/*
 * Coordinates one accept thread and a thread per connection through a stop flag, a set of live
 * descriptors and a thread list, all changed under one mutex. A handler that tracks its socket is
 * therefore either reached by stop() or told that stopping has begun. stop() shuts sockets down
 * first and joins afterwards, since blocked threads could not finish otherwise.
 */
#include "tcp_listener.hpp"

#include <sys/socket.h>

#include <utility>

namespace qx::testing::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string server_url(std::string_view scheme, std::string_view host, std::uint16_t port, std::string_view path) {
    std::string h(host);
    // Host "::1" becomes "[::1]"; one already in brackets is kept.
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    return std::string(scheme) + "://" + h + ":" + std::to_string(port) + std::string(path);
}

TcpListener::TcpListener(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    // Port 0 lets the system pick a free port, which is read back after binding.
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
}

void TcpListener::start() { accept_thread_ = std::thread([this] { accept_loop(); }); }

TcpListener::~TcpListener() { stop(); }

void TcpListener::accept_loop() {
    for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        std::lock_guard lock(mutex_);
        // Checked before ec, because the shutdown in stop() makes accept() fail and the loop would
        // otherwise retry.
        if (stopping_) {
            return;
        }
        if (ec) {
            continue;
        }
        threads_.emplace_back([this, sock = std::move(s)]() mutable { handler_(std::move(sock)); });
    }
}

bool TcpListener::track(tcp::socket& s) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    live_.insert(s.native_handle());
    return true;
}

void TcpListener::untrack(tcp::socket& s) {
    std::lock_guard lock(mutex_);
    live_.erase(s.native_handle());
}

void TcpListener::wait_for_stop() {
    std::unique_lock lock(mutex_);
    stop_cv_.wait(lock, [this] { return stopping_; });
}

bool TcpListener::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void TcpListener::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        // shutdown() wakes a thread blocked in accept() or recv() on these sockets.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        for (int fd : live_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    stop_cv_.notify_all();
    // Once the accept thread has ended, no connection thread can be added to the list taken below.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Taken out so that the joins run without the mutex, which finishing threads need for
        // untrack().
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    boost::system::error_code ec;
    acceptor_.close(ec);
}

}  // namespace qx::testing::detail
