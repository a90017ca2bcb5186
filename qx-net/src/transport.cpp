/*
 * Opens a connection to an endpoint, directly or through an HTTP CONNECT proxy, and gives it out
 * as a WebSocket (open_websocket) or lends it as a plain or TLS stream to a StreamUser
 * (use_stream). Both entry points create a strand and run one attempt on it: open_route gets
 * a.socket as far as the endpoint, then TLS and the upgrade follow where needed. The steps and the
 * deadline timer share an Attempt without a lock, which works because both run on that strand.
 * When the deadline passes, expire closes the socket, the waiting step wakes, and the timed_out
 * checks report Step::timeout instead of the resulting I/O error.
 */
#include "transport.hpp"

#include <functional>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "qx/net/proxy_reply.hpp"
#include "qx/rt/run_on.hpp"
#include "stream_user.hpp"
#include "ws_core.hpp"

namespace qx::net::detail {

namespace ssl = boost::asio::ssl;

// The loops take off every leading '[' and every trailing ']': "[::1]" gives "::1", a plain name
// comes back unchanged, and "[]" gives an empty string.
std::string bare_host(std::string_view host) {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return std::string(host);
}

namespace {

using PlainCore = WsCoreImpl<tcp::socket>;
using TlsCore = WsCoreImpl<ssl::stream<tcp::socket>>;

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// One connect attempt: what the deadline has to stop when it passes.
struct Attempt {
    // The resolver and the socket use the strand that the timer handler is bound to, so expire
    // cannot run at the same time as a step.
    explicit Attempt(const Strand& strand) : resolver(strand), socket(strand) {}

    // Ends whatever is in progress; the step in progress then fails and sees timed_out.
    void expire() {
        // The timer can complete just before the attempt ends, with its handler still queued. This
        // check turns that late call into nothing.
        if (finished) return;
        // Set before anything is cancelled, so that the step that wakes up finds the flag. The
        // code does not track which stage is current, so it stops the resolver, the socket and the
        // live stream alike; cancelling an idle resolver or closing a socket that is not open does
        // no harm.
        timed_out = true;
        resolver.cancel();
        boost::system::error_code ec;
        socket.close(ec);
        if (close_live) close_live();
    }

    tcp::resolver resolver;
    tcp::socket socket;                // until the WebSocket stream takes it over
    // Empty as long as the socket is still in this struct, and cleared again when the attempt
    // ends.
    std::function<void()> close_live;  // closes the socket inside the WebSocket stream
    bool timed_out = false;
    bool finished = false;
    // Its slot is bound to the timer handler, which also holds a shared_ptr to this Attempt, so
    // the signal lives at least as long as that handler.
    asio::cancellation_signal timer_cancel;
};

using Fail = std::unexpected<TransportError>;

TransportError error_at(TransportError::Step step, std::string text = {}) {
    TransportError e;
    e.step = step;
    e.text = std::move(text);
    return e;
}

// The cause goes into ws and text stays empty, so whoever reports a connect or handshake error has
// to read ws.
TransportError ws_error_at(TransportError::Step step, WsError ws) {
    TransportError e;
    e.step = step;
    e.ws = std::move(ws);
    return e;
}

// Resolves `host` and connects `socket` to the first address that accepts; the error
// of the last try otherwise.
asio::awaitable<boost::system::error_code> connect_tcp(Attempt& a, const std::string& host, std::uint16_t port) {
    // as_tuple makes the operation return its error code instead of throwing, here and in the
    // steps below, so failures travel as values.
    auto [rec, results] =
        co_await a.resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    // The answer for an empty result list, where the loop body does not run.
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& entry : results) {
        // The deadline may have passed during the previous connect. Without this check the loop
        // would open a new socket after expire had closed the old one, and nothing would stop it.
        // No step suspends between here and the connect, so expire cannot come in between.
        if (a.timed_out) co_return asio::error::operation_aborted;
        boost::system::error_code ignored;
        // A failed connect leaves the socket open, and assign refuses a socket that is already
        // open, so the descriptor of the last try goes first. On the first pass there is nothing
        // to close.
        a.socket.close(ignored);
        // Opened here close-on-exec (Asio opens its sockets without it), so that no
        // program started meanwhile inherits the connection.
        const auto protocol = entry.endpoint().protocol();
        const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
        if (fd < 0) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            continue;
        }
        a.socket.assign(protocol, fd, ec);
        // A failed assign has not taken ownership of fd, so it is closed by hand; after a
        // successful one the socket closes it.
        if (ec) {
            ::close(fd);
            continue;
        }
        auto [cec] = co_await a.socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (!cec) co_return cec;
        // Kept in case this was the last address: if the first one refuses and the second is
        // unreachable, the caller gets the second error.
        ec = cec;
    }
    co_return ec;
}

// "CONNECT host:port HTTP/1.1" with Host and, when the proxy URL has a user name,
// Proxy-Authorization.
std::string connect_head(const Endpoint& ep, const ProxyEndpoint& proxy) {
    std::string host = ep.host;
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 443
    // becomes "[::1]:443". A host already in brackets is left alone, and front() is reached only
    // when a ':' was found, so the host is not empty.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const std::string authority = host + ":" + std::to_string(ep.port);
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (auto auth = proxy.authorization()) head += "Proxy-Authorization: " + *auth + "\r\n";
    head += "\r\n";
    return head;
}

// Opens the tunnel on a.socket (already connected to the proxy).
asio::awaitable<std::expected<void, TransportError>> open_tunnel(Attempt& a, const Endpoint& ep,
                                                                 const ProxyEndpoint& proxy, ProxyDialect dialect) {
    // Kept in the coroutine frame because async_write reads from this buffer until the write is
    // complete.
    const std::string request = connect_head(ep, proxy);
    auto [wec, written] = co_await asio::async_write(a.socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Fail(error_at(TransportError::Step::proxy_write, wec.message()));

    // The head is read one byte at a time, so that not a byte of what the tunnel
    // carries afterwards is taken from the socket.
    std::string head;
    head.reserve(256);
    for (;;) {
        char byte = 0;
        auto [rec, n] = co_await a.socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        // The proxy ended the connection before the blank line; a read of no bytes without an
        // error counts as the same.
        if (rec == asio::error::eof || (!rec && n == 0)) co_return Fail(error_at(TransportError::Step::proxy_closed));
        if (rec) co_return Fail(error_at(TransportError::Step::proxy_read, rec.message()));
        head.push_back(byte);
        // The end is tested before the size, so a head of exactly kMaxProxyHead bytes that ends in
        // the blank line still passes, while one of that length without it fails.
        if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
        if (head.size() >= kMaxProxyHead) co_return Fail(error_at(TransportError::Step::proxy_head_too_large));
    }
    const auto status = dialect == ProxyDialect::connector ? proxy_response_status(head) : proxy_status_word(head);
    // Any 2xx status opens the tunnel, so 200 and 204 both pass. A status that could not be read
    // fails like a refusal, with e.status left empty for the caller to tell the two apart.
    if (status && *status >= 200 && *status <= 299) co_return std::expected<void, TransportError>{};
    TransportError e = error_at(TransportError::Step::proxy_status);
    e.head = std::move(head);
    e.status = status;
    co_return Fail(std::move(e));
}

// The server name goes out for host names only (not for addresses); the certificate
// must be valid for the host either way.
void prepare_tls(ssl::stream<tcp::socket>& tls, const std::string& host) {
    // Has to run before the TLS handshake, since the server name is part of the client's first
    // message. The brackets come off first; otherwise "[::1]" would not be recognised as an
    // address and would be sent as a server name.
    const std::string name = bare_host(host);
    if (!is_ip_literal(name)) SSL_set_tlsext_host_name(tls.native_handle(), name.c_str());
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(name));
}

UpgradeResponse upgrade_response(const websocket::response_type& res) {
    UpgradeResponse r;
    r.status = res.result_int();
    r.reason = std::string(res.reason());
    // A header that occurs more than once gives one entry for each occurrence, in the order of
    // iteration.
    for (const auto& field : res) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return r;
}

// TLS (for wss) and the upgrade on a core that owns the connected socket.
template <class Core>
asio::awaitable<std::expected<WsConnection, TransportError>> handshake(std::shared_ptr<Core> core, const Endpoint& ep,
                                                                       Attempt& a) {
    // This frame's core pointer keeps the stream alive across the awaits below, because the
    // deadline's close_live holds only a weak one.
    auto& ws = core->ws();
    if constexpr (std::is_same_v<Core, TlsCore>) {
        auto& tls = ws.next_layer();
        prepare_tls(tls, ep.host);
        auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        // Tested before ec: after expire has closed the socket, ec merely describes that closing.
        // Even a handshake that succeeded counts as a timeout then, because its socket is gone.
        if (a.timed_out) co_return Fail(error_at(TransportError::Step::timeout));
        if (ec) co_return Fail(ws_error_at(TransportError::Step::handshake, ws_error_from(ec)));
    }
    // Reached only after the route is open, so a URL with another scheme and an explicit port
    // costs a TCP connection before it is refused here, without an upgrade request being sent.
    if (!ep.scheme_ok) {
        co_return Fail(ws_error_at(TransportError::Step::handshake,
                                   WsError{WsError::Kind::invalid_url, "URL scheme not supported"}));
    }
    // The decorator is stored in the stream and runs when the request is built, so it owns its
    // copy of the headers. set replaces an earlier field of the same name: of two entries with one
    // name, the last is sent.
    ws.set_option(websocket::stream_base::decorator([headers = ep.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, ep.authority, ep.target, asio::as_tuple(asio::use_awaitable));
    if (a.timed_out) co_return Fail(error_at(TransportError::Step::timeout));
    // The server answered HTTP but did not switch protocols. Its status and body go into the
    // error, so that a 403 with an explanation reaches the caller as such and not as a bare I/O
    // failure.
    if (ec == websocket::error::upgrade_declined) {
        WsError refused{WsError::Kind::http, {}, static_cast<std::uint16_t>(res.result_int()), std::move(res.body())};
        co_return Fail(ws_error_at(TransportError::Step::handshake, std::move(refused)));
    }
    if (ec) co_return Fail(ws_error_at(TransportError::Step::handshake, ws_error_from(ec)));
    co_return WsConnection(std::move(core), upgrade_response(res));
}

// TCP to the endpoint, or to the proxy and through its tunnel; a.socket then carries
// the endpoint's bytes.
asio::awaitable<std::expected<void, TransportError>> open_route(Attempt& a, const Endpoint& ep,
                                                                const std::optional<ProxyEndpoint>& proxy,
                                                                ProxyDialect dialect) {
    const auto timeout = [] { return Fail(error_at(TransportError::Step::timeout)); };
    boost::system::error_code ignored;
    if (proxy) {
        // TCP to the proxy, then the tunnel.
        const auto ec = co_await connect_tcp(a, proxy->host, proxy->port);
        // This check comes before ec, so that a connect broken off by expire is not reported as a
        // proxy failure.
        if (a.timed_out) co_return timeout();
        if (ec) co_return Fail(error_at(TransportError::Step::proxy_connect, ec.message()));
        boost::system::error_code nec;
        a.socket.set_option(tcp::no_delay(true), nec);
        // With the connector dialect a failure here is dropped and the tunnel is opened all the
        // same.
        if (nec && dialect == ProxyDialect::qwen) {
            co_return Fail(error_at(TransportError::Step::proxy_nodelay, nec.message()));
        }
        auto tunnel = co_await open_tunnel(a, ep, *proxy, dialect);
        if (a.timed_out) co_return timeout();
        if (!tunnel) co_return Fail(std::move(tunnel.error()));
    } else {
        // TCP to the endpoint.
        const auto ec = co_await connect_tcp(a, bare_host(ep.host), ep.port);
        if (a.timed_out) co_return timeout();
        if (ec) co_return Fail(ws_error_at(TransportError::Step::connect, WsError{WsError::Kind::io, ec.message()}));
        a.socket.set_option(tcp::no_delay(true), ignored);
    }
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<WsConnection, TransportError>> attempt_steps(std::shared_ptr<Attempt> a, Endpoint ep,
                                                                          std::optional<ProxyEndpoint> proxy,
                                                                          ProxyDialect dialect, Strand strand,
                                                                          rt::RuntimeClock& clock,
                                                                          std::shared_ptr<const TlsClientConfig> tls) {
    auto route = co_await open_route(*a, ep, proxy, dialect);
    if (!route) co_return Fail(std::move(route.error()));
    // The WebSocket stream takes the socket over; the deadline now closes it there.
    if (ep.tls) {
        // From here a->socket is empty and expire can reach the connection only through
        // close_live. Nothing suspends between the move and the assignment of close_live, so the
        // deadline cannot fall into a gap.
        auto core = std::make_shared<TlsCore>(strand, clock, std::move(a->socket), tls->native());
        // A weak pointer, because the timer handler may hold the Attempt a little longer than the
        // steps run; a strong one would keep the connection's core alive with it.
        a->close_live = [weak = std::weak_ptr<TlsCore>(core)] {
            if (auto c = weak.lock()) {
                boost::system::error_code ec;
                c->socket().close(ec);
            }
        };
        co_return co_await handshake(std::move(core), ep, *a);
    }
    auto core = std::make_shared<PlainCore>(strand, clock, std::move(a->socket));
    a->close_live = [weak = std::weak_ptr<PlainCore>(core)] {
        if (auto c = weak.lock()) {
            boost::system::error_code ec;
            c->socket().close(ec);
        }
    };
    co_return co_await handshake(std::move(core), ep, *a);
}

// Expires the attempt at the deadline unless it ends first.
class ArmedDeadline {
public:
    ArmedDeadline(const std::shared_ptr<Attempt>& attempt, rt::Instant deadline, const Strand& strand,
                  rt::RuntimeClock& clock)
        : a_(*attempt) {
        // The handler owns a share of the Attempt, so it may still run after the coroutine's own
        // pointer is gone.
        rt::async_sleep_until(
            clock, deadline,
            asio::bind_cancellation_slot(a_.timer_cancel.slot(),
                                         asio::bind_executor(strand, [attempt](boost::system::error_code ec) {
                                             // A cancelled wait arrives with an error and must not
                                             // expire anything.
                                             if (!ec) attempt->expire();
                                         })));
    }
    ~ArmedDeadline() {
        // If the deadline has passed, the handler has already run and there is nothing to cancel.
        // Otherwise finished is set before the signal goes out, which covers a handler that was
        // already queued without an error.
        if (!a_.timed_out) {
            a_.finished = true;
            a_.timer_cancel.emit(asio::cancellation_type::terminal);
        }
        a_.finished = true;
        // From here the deadline has no way left to reach the stream, so a WebSocket handed to the
        // caller outlives it.
        a_.close_live = nullptr;
    }
    ArmedDeadline(const ArmedDeadline&) = delete;
    ArmedDeadline& operator=(const ArmedDeadline&) = delete;

private:
    Attempt& a_;
};

// Runs the steps on the strand with the deadline armed.
asio::awaitable<std::expected<WsConnection, TransportError>> run_attempt(
    Endpoint ep, std::optional<ProxyEndpoint> proxy, ProxyDialect dialect, rt::Instant deadline, Strand strand,
    rt::RuntimeClock& clock, std::shared_ptr<const TlsClientConfig> tls) {
    auto a = std::make_shared<Attempt>(strand);
    // Declared after a, hence destroyed before it: the destructor still uses the Attempt. It runs
    // on each way out of the coroutine, by return or by exception.
    const ArmedDeadline armed(a, deadline, strand, clock);
    co_return co_await attempt_steps(a, std::move(ep), std::move(proxy), dialect, strand, clock, std::move(tls));
}

asio::awaitable<std::expected<void, TransportError>> stream_steps(std::shared_ptr<Attempt> a, Endpoint ep,
                                                                  std::optional<ProxyEndpoint> proxy,
                                                                  std::shared_ptr<const TlsClientConfig> tls,
                                                                  StreamUser& user) {
    const auto timeout = [] { return Fail(error_at(TransportError::Step::timeout)); };
    auto route = co_await open_route(*a, ep, proxy, ProxyDialect::connector);
    if (!route) co_return Fail(std::move(route.error()));
    if (!ep.tls) {
        // The attempt keeps the socket, so the deadline closes it there.
        co_await user.run(a->socket);
        if (a->timed_out) co_return timeout();
        co_return std::expected<void, TransportError>{};
    }
    // Shared for the sake of the weak pointer in close_live; this frame holds the strong reference
    // while user.run works on the stream.
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(a->socket), tls->native());
    a->close_live = [weak = std::weak_ptr<ssl::stream<tcp::socket>>(stream)] {
        if (auto s = weak.lock()) {
            boost::system::error_code ec;
            s->lowest_layer().close(ec);
        }
    };
    prepare_tls(*stream, ep.host);
    auto [ec] = co_await stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (a->timed_out) co_return timeout();
    if (ec) co_return Fail(ws_error_at(TransportError::Step::handshake, ws_error_from(ec)));
    co_await user.run(*stream);
    // run has no result that is looked at here, so the flag alone tells whether the deadline cut
    // it short.
    if (a->timed_out) co_return timeout();
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, TransportError>> run_stream_attempt(
    Endpoint ep, std::optional<ProxyEndpoint> proxy, rt::Instant deadline, Strand strand, rt::RuntimeClock& clock,
    std::shared_ptr<const TlsClientConfig> tls, StreamUser& user) {
    auto a = std::make_shared<Attempt>(strand);
    const ArmedDeadline armed(a, deadline, strand, clock);
    co_return co_await stream_steps(a, std::move(ep), std::move(proxy), std::move(tls), user);
}

}  // namespace

asio::awaitable<std::expected<void, TransportError>> use_stream(Endpoint endpoint, std::optional<ProxyEndpoint> proxy,
                                                                rt::Instant deadline, rt::RuntimeClock& clock,
                                                                std::shared_ptr<const TlsClientConfig> tls,
                                                                StreamUser& user) {
    // A new strand on the caller's executor, used for this attempt's socket, resolver and timer
    // handler.
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    auto attempt = run_stream_attempt(std::move(endpoint), std::move(proxy), deadline, strand, clock, std::move(tls), user);
    co_return co_await rt::run_on(strand, std::move(attempt));
}

asio::awaitable<std::expected<WsConnection, TransportError>> open_websocket(Endpoint endpoint,
                                                                          std::optional<ProxyEndpoint> proxy,
                                                                          ProxyDialect dialect, rt::Instant deadline,
                                                                          rt::RuntimeClock& clock,
                                                                          std::shared_ptr<const TlsClientConfig> tls) {
    // Every socket operation of the connection runs on one strand.
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    // Takes the endpoint and proxy by value, so the attempt's frame owns them; clock is passed by
    // reference and has to outlive the attempt.
    auto attempt = run_attempt(std::move(endpoint), std::move(proxy), dialect, deadline, strand, clock, std::move(tls));
    co_return co_await rt::run_on(strand, std::move(attempt));
}

std::optional<std::string> proxy_io_text(const TransportError& e) {
    using Step = TransportError::Step;
    switch (e.step) {
        case Step::proxy_connect:
            return "proxy connect failed: " + e.text;
        case Step::proxy_write:
            return "proxy write failed: " + e.text;
        case Step::proxy_read:
            return "proxy read failed: " + e.text;
        case Step::proxy_closed:
            return std::string("proxy closed the connection");
        case Step::proxy_head_too_large:
            return std::string("proxy response head too large");
        // Includes proxy_nodelay and proxy_status, for which connector_proxy_text below has its
        // own wording.
        default:
            return std::nullopt;
    }
}

std::string connector_proxy_text(const TransportError& e) {
    using Step = TransportError::Step;
    // Worded like a failed proxy connect. This step and proxy_status are handled first, because
    // proxy_io_text has no text for them.
    if (e.step == Step::proxy_nodelay) return "proxy connect failed: " + e.text;
    if (e.step == Step::proxy_status) {
        // No status means that the reply's status could not be read. With one, 407 has its own
        // sentence and 502 gives "proxy refused CONNECT (HTTP 502)".
        if (!e.status) return "proxy sent an invalid response";
        if (*e.status == 407) return "proxy requires authentication (HTTP 407)";
        return fmt::format("proxy refused CONNECT (HTTP {})", *e.status);
    }
    return proxy_io_text(e).value_or(e.text);
}

std::string proxy_setting_text(const ProxySettingError& e) {
    switch (e.kind) {
        case ProxySettingError::Kind::invalid_url:
            return "invalid proxy URL: " + e.detail;
        case ProxySettingError::Kind::scheme:
            return fmt::format("proxy scheme {}:// is not supported (use an http:// CONNECT proxy)", e.detail);
        case ProxySettingError::Kind::no_host:
            return "proxy URL has no host";
    }
    // Reached only if kind holds a value outside the enumeration.
    return "invalid proxy URL";
}

}  // namespace qx::net::detail
