#pragma once

// The accept loop shared by the fake peers: listens on 127.0.0.1 on a free port and
// runs each accepted connection on a thread of its own with blocking I/O. stop() shuts
// the listening socket and every registered connection socket down (which wakes any
// blocked read), wakes the waiters of stopping() and joins every thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qx::testing::detail {

// "{scheme}://{host}:{port}{path}", an IPv6 host in brackets.
[[nodiscard]] std::string server_url(std::string_view scheme, std::string_view host, std::uint16_t port,
                                     std::string_view path);

class TcpListener {
public:
    using Handler = std::function<void(boost::asio::ip::tcp::socket)>;

    // Listens on 127.0.0.1 at once (port() is known); accepts only after start(), so
    // that the owner can finish building itself, the handler's state included, before
    // any connection thread reads it.
    explicit TcpListener(Handler handler);
    ~TcpListener();
    void start();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // An io_context for sockets used with blocking calls only (never run).
    [[nodiscard]] boost::asio::io_context& io() { return io_; }

    // Registers a socket that stop() shuts down; unregister it before closing it.
    // Returns false (and registers nothing) when stopping already.
    bool track(boost::asio::ip::tcp::socket& s);
    void untrack(boost::asio::ip::tcp::socket& s);

    // Blocks until stop() begins.
    void wait_for_stop();
    [[nodiscard]] bool stopping() const;

    void stop();

private:
    void accept_loop();

    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;            // guarded by mutex_
    std::set<int> live_;               // native handles of tracked sockets; guarded by mutex_
    std::list<std::thread> threads_;   // connection threads; guarded by mutex_
};

}  // namespace qx::testing::detail
