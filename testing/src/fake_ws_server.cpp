/*
 * Runs a real WebSocket server on loopback, plain or over TLS, whose behaviour on each connection
 * is set by a script callback. The listener hands every accepted socket to serve() on a connection
 * thread; serve() copies the current script, wraps the socket in a peer and runs the script on it
 * with blocking calls. What the peer reads and what the script throws go into vectors under one
 * mutex, and the change signal is then raised for wait_until(). The query methods return copies of
 * those vectors, so tests can call them while connections are running.
 */
#include "qx/testing/fake_ws_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "change_signal.hpp"
#include "header_list.hpp"
#include "tcp_listener.hpp"

namespace qx::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using detail::lower;

// Puts the failing step before the error text, as in "accept: <message>". Unless the script
// catches the exception, it ends the script and serve() keeps the text in failures_.
[[noreturn]] void fail(std::string_view what, const beast::error_code& ec) {
    throw std::runtime_error(std::string(what) + ": " + ec.message());
}

}  // namespace

// The pointer refers into headers, so it is valid only while this request and its list stay
// unchanged.
const std::string* WsUpgradeRequest::header(std::string_view name) const { return detail::find_header(headers, name); }

class FakeWsServer::Impl {
public:
    // The TLS context is complete before the listener starts, because a connection thread may use
    // it at once.
    Impl(Script script, std::optional<TestCert> cert) : script_(std::move(script)), tls_(cert.has_value()) {
        if (cert) {
            ssl_ = std::make_unique<ssl::context>(ssl::context::tls_server);
            ssl_->use_certificate_chain(asio::buffer(cert->cert_pem));
            ssl_->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
        }
        // Creation and start are separate steps: serve() uses listener_, so the pointer must be
        // set before a connection can come in.
        listener_ = std::make_unique<detail::TcpListener>([this](tcp::socket s) { serve(std::move(s)); });
        listener_->start();
    }

    void stop() { listener_->stop(); }

    void serve(tcp::socket socket);

    void changed() { signal_.changed(); }
    // Like the other record methods, appends under the lock and signals after releasing it, so
    // mutex_ is free when a predicate calls a getter that locks it.
    void record_request(WsUpgradeRequest r) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(r));
        }
        changed();
    }
    void record_ping(std::string payload) {
        {
            std::lock_guard lock(mutex_);
            pings_.push_back(std::move(payload));
        }
        changed();
    }
    void record_message(WsPeerMessage m) {
        {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(m));
        }
        changed();
    }

    Script script_;          // guarded by mutex_
    const bool tls_;
    // Null for a plain server; otherwise shared by the TLS peers, which hold it by reference.
    std::unique_ptr<ssl::context> ssl_;
    detail::ChangeSignal signal_;
    mutable std::mutex mutex_;
    std::size_t connections_ = 0;               // guarded by mutex_
    std::vector<WsUpgradeRequest> requests_;    // guarded by mutex_
    std::vector<WsPeerMessage> received_;       // guarded by mutex_
    std::vector<std::string> pings_;            // guarded by mutex_
    std::vector<std::string> failures_;         // guarded by mutex_
    std::unique_ptr<detail::TcpListener> listener_;  // last: stopped before the rest goes
};

namespace {

// One connection as the script sees it. Next is the layer below the WebSocket stream: the bare TCP
// socket or a TLS stream around it. The peer has no lock of its own; serve() creates and uses it
// on the connection's thread.
template <class Next>
class PeerImpl final : public WsPeer {
public:
    static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

    // The extra arguments build Next inside the WebSocket stream: the socket alone, or the socket
    // and the TLS context.
    template <class... Args>
    PeerImpl(FakeWsServer::Impl& server, detail::TcpListener& listener, Args&&... args)
        : server_(server), listener_(listener), ws_(std::forward<Args>(args)...) {}

    tcp::socket& tcp_socket() { return beast::get_lowest_layer(ws_); }

    // Reads the upgrade request on the first call and returns the stored copy afterwards, so a
    // script may inspect it before accept() or refuse(), which both call this themselves. A failed
    // read leaves have_request_ false and records nothing.
    const WsUpgradeRequest& request() override {
        if (!have_request_) {
            tls_handshake();
            beast::error_code ec;
            // Reads plain HTTP below the WebSocket layer, which leaves the script free to answer
            // with either an upgrade or an ordinary response.
            http::read(ws_.next_layer(), head_buffer_, raw_request_, ec);
            if (ec) {
                fail("read upgrade request", ec);
            }
            request_.target = std::string(raw_request_.target());
            request_.method = std::string(raw_request_.method_string());
            request_.body = raw_request_.body();
            for (const auto& f : raw_request_) {
                // Lower-cased because find_header() compares against a lower-cased key. A repeated
                // header keeps separate entries, and header() returns the first.
                request_.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
            }
            have_request_ = true;
            // Recorded before any answer is sent, so a request shows up even when the script then
            // refuses it or stays silent.
            server_.record_request(request_);
        }
        return request_;
    }

    void accept() override {
        request();
        beast::error_code ec;
        // Passes the request already read; the overload without it would wait for another one on
        // the socket.
        ws_.accept(raw_request_, ec);
        if (ec) {
            fail("accept", ec);
        }
        // Pings arrive (and are answered) while the script reads.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            // Pongs and close frames reach this callback too and are passed over; read() records
            // the close.
            if (kind == websocket::frame_type::ping) server_.record_ping(std::string(payload));
        });
    }

    void refuse(unsigned status, std::string_view body) override {
        request();
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::string(body);
        // Sets Content-Length from the body, so it has to follow the body assignment.
        res.prepare_payload();
        beast::error_code ec;
        http::write(ws_.next_layer(), res, ec);
        if (ec) {
            fail("write refusal", ec);
        }
        // Let the client read the whole answer: stop sending and wait for its close.
        tcp_socket().shutdown(tcp::socket::shutdown_send, ec);
        char sink[512];
        // Discards input until an error, which includes end of stream when the client closes. A
        // listener stop() also ends the loop by shutting the tracked socket down. If the shutdown
        // above failed, ec is already set and nothing is read.
        while (!ec) {
            tcp_socket().read_some(asio::buffer(sink), ec);
        }
    }

    // Keeps the connection open without reading or writing until the listener stops, then returns
    // so that the thread can be joined.
    void stay_silent() override { listener_.wait_for_stop(); }

    // Cuts the TCP connection without a WebSocket close frame or a TLS closing message. The error
    // is ignored, so dropping a dead connection does not throw; serve() closes the descriptor
    // later.
    void drop() override {
        beast::error_code ec;
        tcp_socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    // Blocks for one whole message. A close frame with code 1000 gives kind close and code 1000,
    // one without a code leaves m.code untouched, and a connection lost without a close frame
    // gives nullopt and no record.
    std::optional<WsPeerMessage> read() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        WsPeerMessage m;
        // The client's close frame arrived: a close message, also when the answer to it
        // could not be written because the client has already shut its socket.
        if (ec == websocket::error::closed || (ec && ws_.reason().code != websocket::close_code::none)) {
            m.kind = WsPeerMessage::Kind::close;
            const auto& cr = ws_.reason();
            if (cr.code != websocket::close_code::none) {
                m.code = static_cast<std::uint16_t>(cr.code);
            }
            m.reason = std::string(cr.reason.data(), cr.reason.size());
        } else if (ec) {
            return std::nullopt;
        } else {
            m.kind = ws_.got_text() ? WsPeerMessage::Kind::text : WsPeerMessage::Kind::binary;
            m.data = beast::buffers_to_string(buffer.data());
        }
        server_.record_message(m);
        return m;
    }

    void send_text(std::string_view text) override {
        // The frame type stays set on the stream, so both send methods set it each time; otherwise
        // text sent after binary would go out as binary.
        ws_.text(true);
        write(text);
    }
    void send_binary(std::string_view bytes) override {
        ws_.binary(true);
        write(bytes);
    }
    void ping(std::string_view payload) override {
        beast::error_code ec;
        // ping_data holds at most 125 bytes, the limit for a control frame; a longer payload
        // throws.
        ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
        if (ec) {
            fail("ping", ec);
        }
    }
    void close(std::uint16_t code, std::string_view reason) override {
        // The reason may take 123 bytes, as the code uses two of the 125 in a control frame.
        close_with(websocket::close_reason(static_cast<websocket::close_code>(code),
                                          beast::string_view(reason.data(), reason.size())));
    }
    // A default close_reason carries no code, so the close frame goes out with an empty payload.
    void close_without_code() override { close_with(websocket::close_reason{}); }

private:
    void tls_handshake() {
        if constexpr (kTls) {
            // Keeps a second request() call, made after a failed HTTP read, from starting another
            // handshake on the same stream.
            if (!tls_done_) {
                beast::error_code ec;
                ws_.next_layer().handshake(ssl::stream_base::server, ec);
                if (ec) {
                    fail("tls handshake", ec);
                }
                tls_done_ = true;
            }
        }
    }
    void write(std::string_view data) {
        beast::error_code ec;
        ws_.write(asio::buffer(data.data(), data.size()), ec);
        if (ec) {
            fail("write", ec);
        }
    }
    // Sends the close frame, then blocks until the client's own arrives. Messages read while
    // waiting are discarded and do not reach received().
    void close_with(const websocket::close_reason& cr) {
        beast::error_code ec;
        ws_.close(cr, ec);
        if (ec) {
            fail("close", ec);
        }
    }

    FakeWsServer::Impl& server_;
    detail::TcpListener& listener_;
    websocket::stream<Next> ws_;
    beast::flat_buffer head_buffer_;
    // Kept in Beast's form for accept(); request_ is the copy handed to scripts and records.
    http::request<http::string_body> raw_request_;
    WsUpgradeRequest request_;
    bool have_request_ = false;
    bool tls_done_ = false;
};

}  // namespace

void FakeWsServer::Impl::serve(tcp::socket socket) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        ++connections_;
        // Copied so that the script runs without mutex_ held and set_script() affects only
        // connections that get here later.
        script = script_;
    }
    changed();
    // Stopping has begun: the socket closes as it goes out of scope, though the connection was
    // already counted.
    if (!listener_->track(socket)) {
        return;
    }
    auto run = [&](WsPeer& peer, tcp::socket& s) {
        try {
            // With an empty script the connection is closed at once, with no handshake.
            if (script) {
                script(peer);
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            failures_.emplace_back(e.what());
        }
        // Must come before close(): a closed descriptor number can be reused, and stop() would
        // then shut down an unrelated socket.
        listener_->untrack(s);
        beast::error_code ec;
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
        changed();
    };
    if (tls_) {
        PeerImpl<beast::ssl_stream<tcp::socket>> peer(*this, *listener_, std::move(socket), *ssl_);
        run(peer, peer.tcp_socket());
    } else {
        PeerImpl<tcp::socket> peer(*this, *listener_, std::move(socket));
        run(peer, peer.tcp_socket());
    }
}

namespace {

std::optional<TestCert> cert_for(FakeWsServer::Tls tls) {
    switch (tls) {
        case FakeWsServer::Tls::none:
            return std::nullopt;
        case FakeWsServer::Tls::localhost:
            // The shared CA is built on first use, so plain servers generate no keys.
            return TestCa::shared().localhost();
        case FakeWsServer::Tls::wrong_host:
            return TestCa::shared().wrong_host();
    }
    return std::nullopt;
}

}  // namespace

FakeWsServer::FakeWsServer(Script script, Tls tls)
    : impl_(std::make_shared<Impl>(std::move(script), cert_for(tls))) {}

FakeWsServer::FakeWsServer(Script script, TestCert cert)
    : impl_(std::make_shared<Impl>(std::move(script), std::move(cert))) {}

// Joins the connection threads while the Impl still exists, since their handler holds a bare
// pointer to it.
FakeWsServer::~FakeWsServer() { impl_->stop(); }

void FakeWsServer::set_script(Script script) {
    std::lock_guard lock(impl_->mutex_);
    impl_->script_ = std::move(script);
}

std::uint16_t FakeWsServer::port() const { return impl_->listener_->port(); }

std::string FakeWsServer::url(std::string_view path, std::string_view host) const {
    return detail::server_url(impl_->tls_ ? "wss" : "ws", host, port(), path);
}

std::size_t FakeWsServer::connections() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->connections_;
}

std::vector<WsUpgradeRequest> FakeWsServer::requests() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->requests_;
}

std::vector<WsPeerMessage> FakeWsServer::received() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->received_;
}

std::vector<std::string> FakeWsServer::pings() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->pings_;
}

std::vector<std::string> FakeWsServer::failures() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->failures_;
}

// The predicate may call the getters. Each locks separately, so two calls can see different
// moments.
bool FakeWsServer::wait_until(const std::function<bool(const FakeWsServer&)>& pred,
                              std::chrono::milliseconds limit) const {
    return impl_->signal_.wait_until([&] { return pred(*this); }, limit);
}

}  // namespace qx::testing
