/*
 * Connects the public reader and writer to the WebSocket core through two bounded queues. The core
 * puts incoming messages into one, from which WsReader::next takes them; WsWriter puts each
 * request into the other together with a one-shot reply channel and waits for the core's answer.
 * Both halves share one link that holds the core, so the link lasts as long as either half does.
 */
#include "qx/net/ws_connection.hpp"

#include "ws_core.hpp"

namespace qx::net {

// --- WsReader

WsReader::WsReader(std::shared_ptr<detail::WsLink> link, rt::MpscReceiver<WsIncoming> queue)
    : link_(std::move(link)), queue_(std::move(queue)) {}
WsReader::WsReader(WsReader&&) noexcept = default;
WsReader& WsReader::operator=(WsReader&&) noexcept = default;
WsReader::~WsReader() = default;

// The result of recv is passed on as it is, including an empty optional.
boost::asio::awaitable<std::optional<WsIncoming>> WsReader::next() { co_return co_await queue_.recv(); }

// --- WsWriter

WsWriter::WsWriter(std::shared_ptr<detail::WsLink> link, rt::MpscSender<detail::Outgoing> queue)
    : link_(std::move(link)), queue_(std::move(queue)) {}
WsWriter::WsWriter(WsWriter&&) noexcept = default;
WsWriter& WsWriter::operator=(WsWriter&&) noexcept = default;
WsWriter::~WsWriter() = default;

namespace {

// Holds the writer's queue by reference, so the writer must not be moved or destroyed before the
// awaitable ends. An awaitable starts when it is awaited; until then nothing is queued.
boost::asio::awaitable<WsWriter::Result> send_and_wait(rt::MpscSender<detail::Outgoing>& queue,
                                                      detail::Outgoing::Kind kind, std::string data,
                                                      std::uint16_t code, rt::Duration limit,
                                                      std::shared_ptr<const std::string> shared = nullptr) {
    auto [reply_tx, reply_rx] = rt::Oneshot<WsWriter::Result>::channel();
    detail::Outgoing out{kind, std::move(data), std::move(shared), code, limit, std::move(reply_tx)};
    auto queued = co_await queue.send(std::move(out));
    // The request was not accepted, so no reply can be expected.
    if (!queued) {
        co_return std::unexpected(WsError{WsError::Kind::closed, {}});
    }
    auto result = co_await reply_rx.recv();
    // The request was queued, but its reply channel ended without an answer. The caller sees the
    // same closed error as above and cannot tell the two cases apart.
    if (!result) {
        co_return std::unexpected(WsError{WsError::Kind::closed, {}});
    }
    co_return std::move(*result);
}

}  // namespace

boost::asio::awaitable<WsWriter::Result> WsWriter::send_text(std::string text) {
    return send_and_wait(queue_, detail::Outgoing::Kind::text, std::move(text), 0, {});
}
boost::asio::awaitable<WsWriter::Result> WsWriter::send_text(std::shared_ptr<const std::string> text) {
    // The text travels as a shared pointer with data left empty, so one string can serve several
    // sends without being copied.
    return send_and_wait(queue_, detail::Outgoing::Kind::text, {}, 0, {}, std::move(text));
}
boost::asio::awaitable<WsWriter::Result> WsWriter::send_binary(std::string bytes) {
    return send_and_wait(queue_, detail::Outgoing::Kind::binary, std::move(bytes), 0, {});
}
boost::asio::awaitable<WsWriter::Result> WsWriter::send_ping(std::string payload) {
    return send_and_wait(queue_, detail::Outgoing::Kind::ping, std::move(payload), 0, {});
}
boost::asio::awaitable<WsWriter::Result> WsWriter::send_pong(std::string payload) {
    return send_and_wait(queue_, detail::Outgoing::Kind::pong, std::move(payload), 0, {});
}
boost::asio::awaitable<WsWriter::Result> WsWriter::close(std::uint16_t code, std::string reason, rt::Duration limit) {
    // The reason travels in the data field. Of the senders here, this one alone passes a code and
    // a limit; the others pass zero for both.
    return send_and_wait(queue_, detail::Outgoing::Kind::close, std::move(reason), code, limit);
}

// --- WsConnection

WsConnection::WsConnection(std::shared_ptr<detail::WsCore> core, UpgradeResponse response)
    : response_(std::move(response)) {
    auto [in_tx, in_rx] = rt::Mpsc<WsIncoming>::bounded(detail::kIncomingQueue);
    auto [out_tx, out_rx] = rt::Mpsc<detail::Outgoing>::bounded(detail::kOutgoingQueue);
    // Has to come before core and out_tx are moved away below.
    core->start(std::move(in_tx), std::move(out_rx), out_tx);
    auto link = std::make_shared<detail::WsLink>();
    link->core = std::move(core);
    reader_.emplace(WsReader(link, std::move(in_rx)));
    writer_.emplace(WsWriter(std::move(link), std::move(out_tx)));
}

WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

// Leaves both optionals empty, so a second call would dereference an empty one; split may be
// called once per connection.
std::pair<WsReader, WsWriter> WsConnection::split() && {
    std::pair<WsReader, WsWriter> halves(std::move(*reader_), std::move(*writer_));
    reader_.reset();
    writer_.reset();
    return halves;
}

}  // namespace qx::net
