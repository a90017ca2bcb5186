/*
 * Serves scripted HTTP/1.1 replies over plain TCP or TLS and logs what clients send. The listener
 * passes each socket to Impl::serve, which counts it and runs serve_on over the raw socket or a
 * TLS stream. For every request on the connection, reply_to logs it and picks the reply from a
 * route or the fallback, and serve_on then applies the reply's delay, fault and framing. Routes,
 * logs and counters share one mutex; a separate change signal wakes tests blocked in wait_until.
 */
#include "qx/testing/fake_http_server.hpp"

#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "change_signal.hpp"
#include "header_list.hpp"
#include "tcp_listener.hpp"

namespace qx::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const std::string* HttpRecordedRequest::header(std::string_view name) const {
    return detail::find_header(headers, name);
}

HttpReply HttpReply::text(std::uint16_t status, std::string body, std::string content_type) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

HttpReply HttpReply::json(std::uint16_t status, std::string body) {
    return text(status, std::move(body), "application/json");
}

HttpReply HttpReply::html(std::uint16_t status, std::string body) {
    return text(status, std::move(body), "text/html; charset=utf-8");
}

// The bytes replace the whole response, head included, so status, headers and framing have no
// effect. The connection ends after them.
HttpReply HttpReply::bytes(std::string raw_bytes) {
    HttpReply r;
    r.raw = std::move(raw_bytes);
    return r;
}

HttpReply HttpReply::silent() {
    HttpReply r;
    r.fault = Fault::silent;
    return r;
}

HttpReply HttpReply::dropped() {
    HttpReply r;
    r.fault = Fault::drop_before;
    return r;
}

HttpReply HttpReply::reset(std::string first_bytes) {
    HttpReply r;
    r.fault = Fault::reset;
    r.raw = std::move(first_bytes);
    return r;
}

// Appends, so a repeated name is sent twice. A Content-Length added here takes the place of the
// computed one.
HttpReply& HttpReply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpReply& HttpReply::chunked() {
    framing = Framing::chunked;
    return *this;
}

HttpReply& HttpReply::until_close() {
    framing = Framing::close;
    return *this;
}

HttpReply& HttpReply::after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

// Counts bytes of the body as framed: the head is not included, but with chunked framing the size
// lines are.
HttpReply& HttpReply::drop_in_body(std::size_t after_bytes) {
    fault = Fault::drop_in_body;
    drop_after = after_bytes;
    return *this;
}

namespace {

// The body as it goes on the wire.
std::string framed_body(const HttpReply& reply) {
    if (reply.framing != HttpReply::Framing::chunked) return reply.body;
    constexpr std::size_t kChunk = 16u << 10;
    std::string out;
    // A body of 20000 bytes becomes a chunk of 16384 ("4000" in hex) and one of 3616 ("e20"). An
    // empty body gives only the closing zero chunk, which is right because an earlier empty chunk
    // would end the message.
    for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
        const std::string_view piece = std::string_view(reply.body).substr(at, kChunk);
        out += fmt::format("{:x}\r\n", piece.size());
        out += piece;
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

std::string reply_head(const HttpReply& reply) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        // A length set by the script is kept in any letter case, even if it does not match the
        // body, which lets a test announce a wrong one.
        has_length = has_length || detail::lower(name) == "content-length";
        head += name + ": " + value + "\r\n";
    }
    switch (reply.framing) {
        case HttpReply::Framing::length:
            if (!has_length) head += fmt::format("Content-Length: {}\r\n", reply.body.size());
            break;
        case HttpReply::Framing::chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case HttpReply::Framing::close:
            // With no length given, the end of the connection marks the end of the body, so
            // serve_on closes after this reply.
            head += "Connection: close\r\n";
            break;
    }
    head += "\r\n";
    return head;
}

// One route's script.
struct Route {
    // Used only when the route has no handler.
    std::vector<HttpReply> replies;  // in turn, the last one repeated
    std::size_t next = 0;
    FakeHttpServer::Handler handler;
};

}  // namespace

class FakeHttpServer::Impl {
public:
    explicit Impl(std::optional<TestCert> cert) : tls_(cert.has_value()) {
        if (cert) {
            ssl_ = std::make_unique<ssl::context>(ssl::context::tls_server);
            ssl_->use_certificate_chain(asio::buffer(cert->cert_pem));
            ssl_->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
        }
        listener_ = std::make_unique<detail::TcpListener>([this](tcp::socket s) { serve(std::move(s)); });
        // Started last, because serve needs the TLS context and listener_ itself.
        listener_->start();
    }

    void stop() { listener_->stop(); }

    void changed() { signal_.changed(); }
    void record_failure(std::string what) {
        {
            std::lock_guard lock(mutex_);
            failures_.push_back(std::move(what));
        }
        changed();
    }

    // Logs the request and picks its reply.
    HttpReply reply_to(const HttpRecordedRequest& request) {
        // Copied out under the lock but called after it is released, so a handler may call route()
        // or requests() on this server without deadlocking.
        Handler handler;
        HttpReply reply = HttpReply::text(404, "not found");
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // Matches method and path exactly, the path without its query.
            auto it = routes_.find({request.method, request.path});
            if (it != routes_.end()) {
                Route& route = it->second;
                if (route.handler) {
                    handler = route.handler;
                } else if (!route.replies.empty()) {
                    // With two replies, the requests get indexes 0, 1, 1, 1 and so on. A route
                    // with an empty list keeps the 404 above and does not reach the fallback.
                    reply = route.replies[std::min(route.next, route.replies.size() - 1)];
                    ++route.next;
                }
            } else if (fallback_) {
                handler = fallback_;
            }
        }
        // Signalled before the reply goes out, so a waiting test can see a request whose client is
        // still waiting for the answer.
        changed();
        return handler ? handler(request) : reply;
    }

    void serve(tcp::socket socket);
    // Serves the connection's requests; true when it ends with a reset.
    template <class Stream>
    bool serve_on(Stream& stream, tcp::socket& tcp_socket);

    const bool tls_;
    std::unique_ptr<ssl::context> ssl_;
    detail::ChangeSignal signal_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Route> routes_;  // guarded by mutex_
    Handler fallback_;                                              // guarded by mutex_
    std::size_t connections_ = 0;                                   // guarded by mutex_
    std::vector<HttpRecordedRequest> requests_;                     // guarded by mutex_
    std::vector<std::string> failures_;                             // guarded by mutex_
    std::unique_ptr<detail::TcpListener> listener_;                 // last: stopped before the rest goes
};

template <class Stream>
bool FakeHttpServer::Impl::serve_on(Stream& stream, tcp::socket& tcp_socket) {
    constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
    beast::error_code ec;
    if constexpr (kTls) {
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) {
            record_failure("tls handshake: " + ec.message());
            return false;
        }
    }
    // Lives across requests: one read may already take in the start of the next request, which a
    // fresh buffer would lose.
    beast::flat_buffer buffer;
    for (;;) {
        // Read one request, however large.
        http::request_parser<http::string_body> parser;
        // Lifts Beast's default body limit; the header limit is raised to 1 MiB. The parser is new
        // in each round because it handles a single message.
        parser.body_limit(boost::none);
        parser.header_limit(1u << 20);
        http::read(stream, buffer, parser, ec);
        if (ec) {
            // A client that closes between requests is a normal end, and errors during a stop come
            // from the shutdown itself. Other read errors go to failures().
            if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                ec != ssl::error::stream_truncated && !listener_->stopping()) {
                record_failure("read request: " + ec.message());
            }
            return false;
        }
        const auto& req = parser.get();
        HttpRecordedRequest recorded;
        recorded.method = std::string(req.method_string());
        recorded.target = std::string(req.target());
        // "/ping?x=1" gives "/ping"; without a '?' find returns npos and the whole target is
        // taken.
        recorded.path = recorded.target.substr(0, recorded.target.find('?'));
        for (const auto& f : req) recorded.headers.emplace_back(detail::lower(f.name_string()), std::string(f.value()));
        recorded.body = req.body();
        const bool keep_alive = req.keep_alive();
        const HttpReply reply = reply_to(recorded);

        // Answer as scripted.
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        switch (reply.fault) {
            case HttpReply::Fault::silent:
                // Holds the connection open without an answer until the server stops, so the
                // client runs into its own timeout.
                listener_->wait_for_stop();
                return false;
            case HttpReply::Fault::drop_before:
                return false;
            default:
                break;
        }
        if (reply.raw) {
            asio::write(stream, asio::buffer(*reply.raw), ec);
            if (reply.fault == HttpReply::Fault::reset) {
                // The bytes leave first; then the close with a zero linger is a reset.
                if (!reply.raw->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Closing with a zero linger discards unsent data and sends RST instead of FIN.
                // The option must be set before the close, which the caller does on true.
                tcp_socket.set_option(asio::socket_base::linger(true, 0), ec);
                return true;
            }
            return false;
        }
        std::string body = framed_body(reply);
        // Cut after framing, while the head still announces the full length: a body of 10 bytes
        // dropped after 4 says 10 and sends 4. The min keeps resize from padding a shorter body
        // with zero bytes.
        if (reply.fault == HttpReply::Fault::drop_in_body) body.resize(std::min(body.size(), reply.drop_after));
        // One buffer: a TLS stream writes only the first piece of a sequence at a time.
        const std::string wire = reply_head(reply) + body;
        asio::write(stream, asio::buffer(wire), ec);
        if (ec || reply.fault == HttpReply::Fault::drop_in_body) return false;
        if (reply.framing == HttpReply::Framing::close || !keep_alive) {
            // Ends TLS properly before the TCP side, so the client can tell a complete reply from
            // a dropped one.
            if constexpr (kTls) stream.shutdown(ec);
            tcp_socket.shutdown(tcp::socket::shutdown_send, ec);
            return false;
        }
    }
}

void FakeHttpServer::Impl::serve(tcp::socket socket) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the TLS handshake, so a connection whose handshake fails counts too.
        ++connections_;
    }
    changed();
    if (!listener_->track(socket)) return;
    // Takes the socket as a parameter because under TLS it has been moved into the stream, leaving
    // the outer variable without a connection.
    auto end = [&](tcp::socket& s, bool reset) {
        listener_->untrack(s);
        // A dropped connection: no TLS close_notify, the TCP connection just ends (with
        // a reset: closed at once, its zero linger set, with no FIN before).
        beast::error_code ec;
        if (!reset) s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
        changed();
    };
    if (tls_) {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), *ssl_);
        const bool reset = serve_on(stream, beast::get_lowest_layer(stream));
        end(beast::get_lowest_layer(stream), reset);
    } else {
        const bool reset = serve_on(socket, socket);
        end(socket, reset);
    }
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_shared<Impl>(std::nullopt)) {}

FakeHttpServer::FakeHttpServer(TestCert cert) : impl_(std::make_shared<Impl>(std::move(cert))) {}

FakeHttpServer::~FakeHttpServer() { impl_->stop(); }

void FakeHttpServer::route(std::string method, std::string path, HttpReply reply) {
    // A list of one, so the reply is repeated for every request to the route.
    route(std::move(method), std::move(path), std::vector<HttpReply>{std::move(reply)});
}

void FakeHttpServer::route(std::string method, std::string path, std::vector<HttpReply> replies) {
    std::lock_guard lock(impl_->mutex_);
    // Replaces any earlier route for this method and path, and its replies start from the first
    // again.
    impl_->routes_[{std::move(method), std::move(path)}] = Route{std::move(replies), 0, {}};
}

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex_);
    impl_->routes_[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(handler)};
}

void FakeHttpServer::fallback(Handler handler) {
    std::lock_guard lock(impl_->mutex_);
    // Asked only when no route matches the method and path.
    impl_->fallback_ = std::move(handler);
}

std::uint16_t FakeHttpServer::port() const { return impl_->listener_->port(); }

std::string FakeHttpServer::url(std::string_view path, std::string_view host) const {
    return detail::server_url(impl_->tls_ ? "https" : "http", host, port(), path);
}

std::size_t FakeHttpServer::connections() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->connections_;
}

std::vector<HttpRecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->requests_;
}

std::vector<std::string> FakeHttpServer::failures() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->failures_;
}

bool FakeHttpServer::wait_until(const std::function<bool(const FakeHttpServer&)>& pred,
                                std::chrono::milliseconds limit) const {
    // The predicate runs with neither the signal's lock nor mutex_ held, so it can call
    // requests(), connections() and failures(), which lock mutex_ themselves.
    return impl_->signal_.wait_until([&] { return pred(*this); }, limit);
}

}  // namespace qx::testing
