#include "qx/testing/fake_connect_proxy.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "header_list.hpp"
#include "tcp_listener.hpp"

namespace qx::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using detail::lower;

// Strips '\r' at the end only, because parse_head splits at '\n' and leaves the '\r' of a CRLF
// there.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The first line is the request line; later ones are split at their first colon, so "Host:
// a.test:443" gives "host" and "a.test:443". Lines without a colon, such as the blank one at the
// end, are skipped.
ProxyRequest parse_head(std::string head) {
    ProxyRequest r;
    std::string_view rest(head);
    bool first = true;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        line = trim(line);
        if (first) {
            r.request_line = std::string(line);
            first = false;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            r.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
    }
    // Moved last: the views used above point into this string.
    r.head = std::move(head);
    return r;
}

// Copies from one socket to the other until the source ends, then stops sending on
// the destination.
void pump(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
        const std::size_t n = from.read_some(asio::buffer(buf), ec);
        if (ec) {
            break;
        }
        asio::write(to, asio::buffer(buf, n), ec);
        if (ec) {
            break;
        }
    }
    // Only the sending side is closed, so the destination sees the end of the stream while the
    // opposite pump can still carry its remaining bytes.
    to.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

const std::string* ProxyRequest::header(std::string_view name) const { return detail::find_header(headers, name); }

class FakeConnectProxy::Impl {
public:
    explicit Impl(Behaviour b) : behaviour_(std::move(b)) {
        listener_ = std::make_unique<detail::TcpListener>([this](tcp::socket s) { serve(std::move(s)); });
        // Started only once listener_ and the behaviour are set, since serve uses both.
        listener_->start();
    }

    void serve(tcp::socket client);

    mutable std::mutex mutex_;
    Behaviour behaviour_;                  // guarded by mutex_
    std::size_t connections_ = 0;          // guarded by mutex_
    std::vector<ProxyRequest> requests_;   // guarded by mutex_
    std::unique_ptr<detail::TcpListener> listener_;
};

void FakeConnectProxy::Impl::serve(tcp::socket client) {
    Behaviour b;
    {
        std::lock_guard lock(mutex_);
        ++connections_;
        // A copy, so that set_behaviour affects later connections and never one already being
        // served.
        b = behaviour_;
    }
    if (!listener_->track(client)) {
        return;
    }
    boost::system::error_code ec;
    // Caps the head at 64 KiB. If the blank line does not arrive within that, read_until fails and
    // the client is closed with no reply and nothing logged.
    asio::streambuf in(64 * 1024);
    const std::size_t head_len = asio::read_until(client, in, "\r\n\r\n", ec);
    if (!ec) {
        std::string all(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        // read_until may take in bytes beyond the blank line, for instance when the client sends
        // tunnel data along with the head. They are kept here and passed upstream, or the tunnel
        // would lose its first bytes.
        std::string rest = all.substr(head_len);
        {
            std::lock_guard lock(mutex_);
            // Logged before any reply is written, so a client that has its answer can rely on
            // finding the request in requests().
            requests_.push_back(parse_head(all.substr(0, head_len)));
        }
        if (b.tunnel_to) {
            tcp::socket upstream(listener_->io());
            upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *b.tunnel_to), ec);
            // The reply is written only after the upstream connection stands; when that fails, the
            // client is closed without an answer.
            if (!ec && listener_->track(upstream)) {
                asio::write(client, asio::buffer(b.reply), ec);
                if (!rest.empty()) {
                    asio::write(upstream, asio::buffer(rest), ec);
                }
                // Both directions block, so one needs a thread of its own. It refers to the local
                // sockets and must be joined before they go out of scope.
                std::thread down([&] { pump(upstream, client); });
                pump(client, upstream);
                down.join();
                listener_->untrack(upstream);
            }
        } else {
            asio::write(client, asio::buffer(b.reply), ec);
            if (b.hold && !ec) {
                // Keeps the answered connection open until the listener stops; without a hold it
                // is closed right after the reply.
                listener_->wait_for_stop();
            }
        }
    }
    listener_->untrack(client);
    client.shutdown(tcp::socket::shutdown_both, ec);
    client.close(ec);
}

FakeConnectProxy::Behaviour FakeConnectProxy::tunnel(std::uint16_t port, std::string reply) {
    return Behaviour{std::move(reply), port, false};
}

FakeConnectProxy::Behaviour FakeConnectProxy::answer(std::string reply) {
    return Behaviour{std::move(reply), std::nullopt, false};
}

FakeConnectProxy::Behaviour FakeConnectProxy::answer_and_hold(std::string reply) {
    return Behaviour{std::move(reply), std::nullopt, true};
}

FakeConnectProxy::FakeConnectProxy(Behaviour behaviour) : impl_(std::make_shared<Impl>(std::move(behaviour))) {}

// Stops the listener while the Impl is still whole, because its callback uses the Impl through a
// plain pointer.
FakeConnectProxy::~FakeConnectProxy() { impl_->listener_->stop(); }

void FakeConnectProxy::set_behaviour(Behaviour behaviour) {
    std::lock_guard lock(impl_->mutex_);
    impl_->behaviour_ = std::move(behaviour);
}

std::uint16_t FakeConnectProxy::port() const { return impl_->listener_->port(); }

std::string FakeConnectProxy::url(std::string_view userinfo) const {
    std::string u = "http://";
    if (!userinfo.empty()) {
        u += std::string(userinfo) + "@";
    }
    return u + "127.0.0.1:" + std::to_string(port());
}

std::size_t FakeConnectProxy::connections() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->connections_;
}

std::vector<ProxyRequest> FakeConnectProxy::requests() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->requests_;
}

}  // namespace qx::testing
