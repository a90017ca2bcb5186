#pragma once

// An open WebSocket connection (over TCP or TLS), owned by the caller that connected
// it. One reader task per socket reads every frame and hands it to a queue; one writer
// task per socket performs every write (data, ping, pong, close), one at a time. Waiting
// on the queue or on a write may be cancelled freely: the socket's own operations are
// never cancelled half-way (that would break the stream), they only end with the
// connection.
//
//     auto [reader, writer] = std::move(conn).split();   // each half to its own task
//     co_await writer.send_text(R"({"type":"session.update"})");
//     while (auto item = co_await reader.next()) {       // nullopt: the connection ended
//         if (!*item) return fail(item->error());        // the read failed
//         handle(**item);                                // text, binary, ping, pong, close
//     }
//     co_await writer.close(1000, "client closed", 300ms);
//
// The connection keeps itself alive: it pings the peer every 5 s on its clock (those
// pongs never reach the reader), and a ping still unanswered 10 s after it fell due ends
// the connection with the io error "connection lost: no answer to ping within 10 s".
// The user's own pings (send_ping) count as the keep-alive's: it sends one only when no
// ping has gone out for 5 s, and any pong answers the one that is out.
// A message larger than 4 MB ends it with a protocol error.
//
// The connection closes when both halves are gone (TCP is then shut at once, without
// a close frame); a half alone can go earlier: without its reader the connection keeps
// being read (and what arrives dropped) so that the writer can still close properly.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/net/ws_error.hpp"
#include "qx/net/ws_message.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::net {

namespace detail {
class WsCore;
struct WsLink;
struct Outgoing;
}  // namespace detail

// The server's answer to the upgrade request.
struct UpgradeResponse {
    unsigned status = 101;
    std::string reason;                                        // "Switching Protocols"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
};

// The reading side.
class WsReader {
public:
    WsReader(WsReader&&) noexcept;
    WsReader& operator=(WsReader&&) noexcept;
    ~WsReader();

    // The next item: a message, or the error that ended the connection; nullopt once
    // the connection has ended (after a close message or an error). Throws
    // system_error(operation_aborted) when cancelled, having taken nothing.
    [[nodiscard]] boost::asio::awaitable<std::optional<WsIncoming>> next();

    // The queue behind next(), for waiting on it together with other things
    // (rt::select with rt::on_recv(reader.queue())).
    [[nodiscard]] rt::MpscReceiver<WsIncoming>& queue() { return queue_; }

private:
    friend class WsConnection;
    WsReader(std::shared_ptr<detail::WsLink> link, rt::MpscReceiver<WsIncoming> queue);
    std::shared_ptr<detail::WsLink> link_;
    rt::MpscReceiver<WsIncoming> queue_;
};

// The writing side. Each operation completes once its frame is written (or failed);
// frames go out in the order the operations were called. The writer must outlive the
// operations it started.
class WsWriter {
public:
    using Result = std::expected<void, WsError>;

    WsWriter(WsWriter&&) noexcept;
    WsWriter& operator=(WsWriter&&) noexcept;
    ~WsWriter();

    [[nodiscard]] boost::asio::awaitable<Result> send_text(std::string text);
    // The same for a text the caller keeps (to send it again later): the writer holds a
    // share of it until it is written, and copies nothing. `text` must not be null.
    [[nodiscard]] boost::asio::awaitable<Result> send_text(std::shared_ptr<const std::string> text);
    [[nodiscard]] boost::asio::awaitable<Result> send_binary(std::string bytes);
    // Control frames carry at most 125 bytes; a longer payload is cut.
    [[nodiscard]] boost::asio::awaitable<Result> send_ping(std::string payload);
    [[nodiscard]] boost::asio::awaitable<Result> send_pong(std::string payload);

    // Sends a close frame with this code and reason (at most 123 bytes; a longer reason
    // is cut) and waits for the closing handshake to finish, at most `limit` on the
    // connection's clock; then the socket is shut in any case. Succeeds when the close
    // frame was written.
    [[nodiscard]] boost::asio::awaitable<Result> close(std::uint16_t code, std::string reason, rt::Duration limit);

private:
    friend class WsConnection;
    WsWriter(std::shared_ptr<detail::WsLink> link, rt::MpscSender<detail::Outgoing> queue);
    std::shared_ptr<detail::WsLink> link_;
    rt::MpscSender<detail::Outgoing> queue_;
};

class WsConnection {
public:
    // Takes over a started core (see the connectors).
    WsConnection(std::shared_ptr<detail::WsCore> core, UpgradeResponse response);
    WsConnection(WsConnection&&) noexcept;
    WsConnection& operator=(WsConnection&&) noexcept;
    ~WsConnection();

    // The server's upgrade response.
    [[nodiscard]] const UpgradeResponse& response() const { return response_; }

    // The two sides, for use by one task or until split.
    [[nodiscard]] WsReader& reader() { return *reader_; }
    [[nodiscard]] WsWriter& writer() { return *writer_; }

    // Splits the connection into its two sides; each may go to its own task, and the
    // writing side may later be handed to another task.
    [[nodiscard]] std::pair<WsReader, WsWriter> split() &&;

private:
    UpgradeResponse response_;
    std::optional<WsReader> reader_;
    std::optional<WsWriter> writer_;
};

}  // namespace qx::net
