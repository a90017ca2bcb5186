#pragma once

// The socket side of a WebSocket connection: the Beast stream on its strand, the one
// reader task that feeds the incoming queue and the one writer task that drains the
// outgoing queue. Private to the library.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "qx/log.hpp"
#include "qx/net/ws_connection.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/spawn_detached.hpp"
#include "ws_error_code.hpp"

namespace qx::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// Largest message accepted: the providers' messages are small (audio in chunks of a
// fraction of a second); 4 MB holds 30 s of 24 kHz speech as base64 twice over.
inline constexpr std::size_t kMaxMessageBytes = 4u << 20;
inline constexpr std::size_t kWriteBufferBytes = 128u << 10; // write buffer
inline constexpr std::size_t kIncomingQueue = 64;            // items between reader and consumer
inline constexpr std::size_t kOutgoingQueue = 64;            // writes waiting for the writer
// How long a closing handshake begun by the peer may take before the socket is shut
// (real time: a safety net for a peer that never ends the connection).
inline constexpr std::chrono::seconds kPeerCloseLimit{5};
// Keep-alive, on the connection's clock: a ping falls due every kPingInterval while none
// is unanswered; a ping still unanswered kPongLimit after it fell due (written or stuck
// behind a write the peer no longer takes) ends the connection with kNoPongText. A ping
// of the connection's user counts as the keep-alive's: while the user pings at least
// every kPingInterval the keep-alive sends none (a protocol may fix the pings' payload
// and pace), and the user's ping, once written, is watched like the keep-alive's own.
inline constexpr std::chrono::seconds kPingInterval{5};
inline constexpr std::chrono::seconds kPongLimit{10};
inline constexpr std::string_view kKeepAlivePayload = "qx-keepalive";
inline constexpr std::string_view kNoPongText = "connection lost: no answer to ping within 10 s";

// One write for the writer task, with the place for its result.
struct Outgoing {
    enum class Kind : std::uint8_t { text, binary, ping, pong, close };
    Kind kind;
    std::string data;          // payload, or the close reason
    std::shared_ptr<const std::string> shared;  // text: the caller's own text, in place of data
    std::uint16_t code = 0;    // close
    rt::Duration limit{};      // close: how long the closing handshake may take
    rt::OneshotSender<WsWriter::Result> reply;
};

class WsCore {
public:
    virtual ~WsCore() = default;
    // Starts the reader and the writer tasks and the keep-alive on the strand; the
    // keep-alive puts its pings on `outgoing` through `pings`, a further sender of it.
    virtual void start(rt::MpscSender<WsIncoming> incoming, rt::MpscReceiver<Outgoing> outgoing,
                       rt::MpscSender<Outgoing> pings) = 0;
    // Shuts the socket (from any thread): pending operations end, the tasks finish.
    virtual void shutdown() = 0;
};

// Held by both halves of a connection; the last one gone shuts the socket.
struct WsLink {
    std::shared_ptr<WsCore> core;
    ~WsLink() {
        if (core) core->shutdown();
    }
};

template <class NextLayer>
class WsCoreImpl final : public WsCore, public std::enable_shared_from_this<WsCoreImpl<NextLayer>> {
public:
    template <class... Args>
    WsCoreImpl(Strand strand, rt::RuntimeClock& clock, Args&&... next_layer_args)
        : strand_(std::move(strand)), clock_(&clock), ws_(std::forward<Args>(next_layer_args)...) {
        ws_.read_message_max(kMaxMessageBytes);
        ws_.write_buffer_bytes(kWriteBufferBytes);
        ws_.auto_fragment(false);
    }

    websocket::stream<NextLayer>& ws() { return ws_; }
    tcp::socket& socket() { return beast::get_lowest_layer(ws_); }
    const Strand& strand() const { return strand_; }

    void start(rt::MpscSender<WsIncoming> incoming, rt::MpscReceiver<Outgoing> outgoing,
               rt::MpscSender<Outgoing> pings) override {
        auto self = this->shared_from_this();
        qx::rt::spawn_detached(strand_, read_loop(self, std::move(incoming)));
        qx::rt::spawn_detached(strand_, write_loop(self, std::move(outgoing)));
        asio::dispatch(strand_, [self, pings = std::move(pings)]() mutable {
            self->pings_ = std::move(pings);
            self->arm_keepalive();
        });
    }

    void shutdown() override {
        asio::post(strand_, [self = this->shared_from_this()] { self->close_socket(); });
    }

private:
    void close_socket() {
        stop_keepalive();
        boost::system::error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
        // Closing the socket ends the operations waiting on it, but not one that Beast
        // has parked behind the stream's other operation: when the peer's close frame
        // arrives while our own close is being written, the read waits for the write
        // side that the close holds and the close waits for the read side that the read
        // holds, and neither ever runs again. Cancelling both ends them. Posted, so that
        // no completion runs inside this call.
        if (read_pending_ || close_pending_) {
            asio::post(strand_, [self = this->shared_from_this()] {
                if (self->close_pending_) self->close_cancel_.emit(asio::cancellation_type::terminal);
                if (self->read_pending_) self->read_cancel_.emit(asio::cancellation_type::terminal);
            });
        }
    }

    // The next keep-alive check, kPingInterval from now.
    void arm_keepalive() {
        if (!pings_) return;
        rt::async_sleep_until(*clock_, clock_->now() + kPingInterval,
                              asio::bind_cancellation_slot(
                                  keepalive_cancel_.slot(),
                                  asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                                   boost::system::error_code ec) {
                                      if (!ec) self->keepalive_due();
                                  })));
    }

    // A keep-alive check: the connection is lost when the ping due since kPongLimit is
    // unanswered; otherwise a ping falls due unless one is out.
    void keepalive_due() {
        if (!pings_) return;
        if (close_started_ || peer_closed_ || failed_ || reader_done_) {
            stop_keepalive();  // the connection is ending; its own limits take over
            return;
        }
        const rt::Instant now = clock_->now();
        if (ping_due_since_) {
            if (now - *ping_due_since_ >= kPongLimit) {
                log::warn("qx_net::ws", "no answer to ping, connection lost", {{"limit_s", kPongLimit.count()}});
                lost_ = true;
                close_socket();
                return;
            }
        } else if (!last_ping_at_ || now - *last_ping_at_ >= kPingInterval) {
            ping_due_since_ = now;
            // Its reply is not waited for: the pong is what counts. A full queue holds
            // the writer back anyway, and the deadline runs on.
            auto [reply, unused] = rt::Oneshot<WsWriter::Result>::channel();
            (void)pings_.try_send(Outgoing{Outgoing::Kind::ping, std::string(kKeepAlivePayload), nullptr, 0, {},
                                           std::move(reply)});
        }
        arm_keepalive();
    }

    // Ends the keep-alive: its timer is cancelled and its sender of the writes let go.
    void stop_keepalive() {
        if (!pings_) return;
        pings_.reset();
        keepalive_cancel_.emit(asio::cancellation_type::terminal);
    }

    // Reads every frame until the connection ends; data messages wait for room in the
    // queue, control frames are offered without waiting (and dropped when it is full).
    static asio::awaitable<void> read_loop(std::shared_ptr<WsCoreImpl> self, rt::MpscSender<WsIncoming> tx) {
        auto& ws = self->ws_;
        ws.set_option(websocket::stream_base::timeout{kPeerCloseLimit, websocket::stream_base::none(), false});
        ws.control_callback([core = self.get(), &tx](websocket::frame_type kind, beast::string_view payload) {
            WsMessage m;
            switch (kind) {
                case websocket::frame_type::ping:
                    m.kind = WsMessage::Kind::ping;
                    m.data = std::string(payload);
                    break;
                case websocket::frame_type::pong:
                    // Any pong answers the ping that is out (the keep-alive's or the
                    // user's); the keep-alive's own stay here.
                    core->ping_due_since_.reset();
                    if (payload == kKeepAlivePayload) return;
                    m.kind = WsMessage::Kind::pong;
                    m.data = std::string(payload);
                    break;
                case websocket::frame_type::close:
                    // Report the peer's close at once: the teardown that follows may take
                    // a while, and the consumer should not wait for it.
                    core->peer_closed_ = true;
                    m = core->close_message();
                    core->close_reported_ = tx.try_send(WsIncoming(std::move(m))).has_value();
                    return;
            }
            (void)tx.try_send(WsIncoming(std::move(m)));
        });
        try {
            beast::flat_buffer buffer;
            auto read_token = asio::bind_cancellation_slot(self->read_cancel_.slot(), asio::as_tuple(asio::use_awaitable));
            for (;;) {
                self->read_pending_ = true;
                auto [ec, n] = co_await ws.async_read(buffer, read_token);
                self->read_pending_ = false;
                if (ec == websocket::error::closed) {
                    if (!self->close_reported_) {
                        co_await tx.send(WsIncoming(self->close_message()));
                    }
                    break;
                }
                if (ec) {
                    self->failed_ = true;
                    // After our own close (its limit shut the socket) the connection is
                    // closed rather than failed.
                    WsError error = self->close_started_ ? WsError{WsError::Kind::closed, {}} : ws_error_from(ec);
                    // The keep-alive found the peer silent and shut the socket.
                    if (self->lost_) error = WsError{WsError::Kind::io, std::string(kNoPongText)};
                    co_await tx.send(WsIncoming(std::unexpected(std::move(error))));
                    break;
                }
                WsMessage m;
                m.kind = ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
                m.data = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
                // Without a receiver the message is dropped; reading goes on so that
                // pings are answered and a close can complete.
                co_await tx.send(WsIncoming(std::move(m)));
            }
        } catch (const std::exception& e) {
            log::debug("qx_net::ws", "reader ended", {{"error", log::Display{e.what()}}});
        }
        ws.control_callback();
        self->reader_done_ = true;
        tx.reset();
    }

    WsMessage close_message() {
        WsMessage m;
        m.kind = WsMessage::Kind::close;
        const auto& cr = ws_.reason();
        if (cr.code != websocket::close_code::none) {
            m.close = CloseFrame{static_cast<std::uint16_t>(cr.code), std::string(cr.reason.data(), cr.reason.size())};
        }
        return m;
    }

    // Performs the writes one at a time, in order, until the writing side is gone.
    static asio::awaitable<void> write_loop(std::shared_ptr<WsCoreImpl> self, rt::MpscReceiver<Outgoing> rx) {
        try {
            while (auto out = co_await rx.recv()) {
                WsWriter::Result r = co_await self->write_one(*out);
                (void)out->reply.send(std::move(r));
            }
        } catch (const std::exception& e) {
            log::debug("qx_net::ws", "writer ended", {{"error", log::Display{e.what()}}});
        }
    }

    asio::awaitable<WsWriter::Result> write_one(Outgoing& out) {
        boost::system::error_code ec;
        switch (out.kind) {
            case Outgoing::Kind::text:
            case Outgoing::Kind::binary: {
                ws_.text(out.kind == Outgoing::Kind::text);
                const std::string& payload = out.shared ? *out.shared : out.data;
                auto [e, n] = co_await ws_.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
                ec = e;
                break;
            }
            case Outgoing::Kind::ping:
            case Outgoing::Kind::pong: {
                if (out.kind == Outgoing::Kind::ping) {
                    // The keep-alive's or the user's: either one is the ping that is out.
                    last_ping_at_ = clock_->now();
                    if (!ping_due_since_) ping_due_since_ = last_ping_at_;
                }
                websocket::ping_data payload;
                payload.assign(out.data.data(), std::min(out.data.size(), payload.max_size()));
                auto [e] = out.kind == Outgoing::Kind::ping
                               ? co_await ws_.async_ping(payload, asio::as_tuple(asio::use_awaitable))
                               : co_await ws_.async_pong(payload, asio::as_tuple(asio::use_awaitable));
                ec = e;
                break;
            }
            case Outgoing::Kind::close:
                co_return co_await close(out.code, out.data, out.limit);
        }
        // Beast aborts a write on a stream that is closed or closing.
        if (ec == asio::error::operation_aborted) co_return std::unexpected(WsError{WsError::Kind::closed, {}});
        if (ec) co_return std::unexpected(ws_error_from(ec));
        co_return WsWriter::Result{};
    }

    // Sends the close frame and waits for the closing handshake, at most `limit` on the
    // clock; shuts the socket afterwards in any case.
    asio::awaitable<WsWriter::Result> close(std::uint16_t code, const std::string& reason, rt::Duration limit) {
        if (close_started_) {
            co_return std::unexpected(WsError{WsError::Kind::closed, {}});
        }
        close_started_ = true;
        if (peer_closed_) {
            // The peer began the closing handshake and the reader has answered it.
            close_socket();
            co_return WsWriter::Result{};
        }
        if (failed_ || reader_done_) {
            close_socket();
            co_return std::unexpected(WsError{WsError::Kind::closed, {}});
        }
        struct Limit {
            asio::cancellation_signal cancel;
            bool expired = false;
        };
        auto lim = std::make_shared<Limit>();
        rt::async_sleep_until(*clock_, clock_->now() + limit,
                              asio::bind_cancellation_slot(
                                  lim->cancel.slot(),
                                  asio::bind_executor(strand_, [self = this->shared_from_this(),
                                                                lim](boost::system::error_code ec) {
                                      if (!ec) {
                                          lim->expired = true;
                                          self->close_socket();
                                      }
                                  })));
        websocket::close_reason cr;
        cr.code = code;
        cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.max_size()));
        auto close_token = asio::bind_cancellation_slot(close_cancel_.slot(), asio::as_tuple(asio::use_awaitable));
        close_pending_ = true;
        auto [ec] = co_await ws_.async_close(cr, close_token);
        close_pending_ = false;
        if (!lim->expired) lim->cancel.emit(asio::cancellation_type::terminal);
        close_socket();
        // operation_aborted: the reader finished the handshake (or the limit passed).
        if (!ec || lim->expired || ec == asio::error::operation_aborted) co_return WsWriter::Result{};
        co_return std::unexpected(ws_error_from(ec));
    }

    Strand strand_;
    rt::RuntimeClock* clock_;
    websocket::stream<NextLayer> ws_;
    // All below: touched only on strand_.
    bool peer_closed_ = false;     // a close frame arrived
    bool close_reported_ = false;  // ... and was queued for the consumer
    bool close_started_ = false;   // close() was called
    bool failed_ = false;          // a read failed
    bool reader_done_ = false;     // the reader task has ended
    bool read_pending_ = false;    // a read is in progress, cancellable by read_cancel_
    bool close_pending_ = false;   // a close is in progress, cancellable by close_cancel_
    bool lost_ = false;            // the keep-alive's ping went unanswered
    std::optional<rt::Instant> ping_due_since_;  // the unanswered ping fell due (or, the user's, was written) then
    std::optional<rt::Instant> last_ping_at_;    // the last ping, the keep-alive's or the user's, was written then
    rt::MpscSender<Outgoing> pings_;             // the keep-alive's sender of writes; empty once it ended
    asio::cancellation_signal read_cancel_;
    asio::cancellation_signal close_cancel_;
    asio::cancellation_signal keepalive_cancel_;
};

}  // namespace qx::net::detail
