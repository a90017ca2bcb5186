/*
 * Runs a provider's WebSocket session as two coroutines on one strand: the uplink takes audio and
 * control from their queues, the downlink takes incoming messages from the socket. Both hand what
 * they receive to one shared WsSessionFlow, whose hooks return the Step that decides whether a
 * loop goes on. The flow's WsSessionIo holds the socket halves, the channels and the cancellation
 * token. Reports travel from the uplink side to the downlink over an internal channel. On
 * cancellation the uplink leaves its loop, sends its last word and closes the socket, while the
 * downlink asks the flow how to end.
 */
#include "qx/providers/ws_session.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "qx/rt/select.hpp"
#include "qx/rt/session_tasks.hpp"
#include "qx/rt/timeout.hpp"

namespace qx::providers {

namespace asio = boost::asio;

// The pair from split() goes to the next overload because an initializer list has no room for a
// local variable, and both halves have to be moved out of one named pair.
WsSessionIo::WsSessionIo(net::WsConnection connection, rt::MpscReceiver<PcmChunk> audio,
                         rt::MpscReceiver<ProviderControl> control, rt::MpscSender<ProviderEvent> events,
                         rt::RuntimeClock& clock)
    : WsSessionIo(std::move(connection).split(), std::move(audio), std::move(control), std::move(events), clock) {}

WsSessionIo::WsSessionIo(std::pair<net::WsReader, net::WsWriter> halves, rt::MpscReceiver<PcmChunk> audio,
                         rt::MpscReceiver<ProviderControl> control, rt::MpscSender<ProviderEvent> events,
                         rt::RuntimeClock& clock)
    : WsSessionIo(std::move(halves.first), std::move(halves.second), std::move(audio), std::move(control),
                  std::move(events), clock) {}

// The parameters hide the members of the same name. In the body, names such as reader mean
// parameters that have already been moved from, so use this-> to reach those members there.
WsSessionIo::WsSessionIo(net::WsReader reader, net::WsWriter writer, rt::MpscReceiver<PcmChunk> audio,
                         rt::MpscReceiver<ProviderControl> control, rt::MpscSender<ProviderEvent> events,
                         rt::RuntimeClock& clock)
    : reader(std::move(reader)),
      writer(std::move(writer)),
      audio(std::move(audio)),
      control(std::move(control)),
      events(std::move(events)),
      clock(&clock) {
    // The report channel links the two loops, so it is made here and not passed in. The uplink
    // drops its sender when it ends, and the downlink takes an empty receive as the end of
    // reports.
    auto [tx, rx] = rt::Mpsc<UplinkReport>::bounded(kUplinkReportCapacity);
    reports_tx = std::move(tx);
    reports = std::move(rx);
}

// Returns nullopt while the session can go on. The order of tests matters: the dereferences of
// item rely on ended_without_close having dealt with an empty one, and the message is read only
// after the error case has returned. A close with code 1000 and reason "bye" gives "server closed
// the connection: 1000 bye".
std::optional<ConnectionEnd> connection_end(const std::optional<net::WsIncoming>& item) {
    using Kind = ProviderError::Kind;
    if (net::ended_without_close(item)) return ConnectionEnd{{Kind::Network, "connection closed"}, "connection closed"};
    if (!*item) return ConnectionEnd{{Kind::Network, item->error().text()}, "connection lost"};
    const net::WsMessage& m = **item;
    if (m.kind != net::WsMessage::Kind::close) return std::nullopt;
    const std::string detail = m.close ? fmt::format("{} {}", m.close->code, m.close->reason) : std::string();
    return ConnectionEnd{{Kind::SessionEnded, fmt::format("server closed the connection: {}", detail)},
                         "closed by server"};
}

// data is taken by value so that the coroutine owns the bytes while suspended; writer and clock
// are references and must outlive it. When the limit runs out, the caller gets a
// default-constructed Result.
asio::awaitable<net::WsWriter::Result> write_last_word(net::WsWriter& writer, rt::RuntimeClock& clock,
                                                      std::string data, bool binary) {
    auto write = binary ? writer.send_binary(std::move(data)) : writer.send_text(std::move(data));
    auto written = co_await rt::timeout(clock, kWsLastWordLimit, std::move(write));
    if (!written) co_return net::WsWriter::Result{};
    co_return std::move(*written);
}

// The shared_ptr is held by value, which keeps the flow, and with it the io reference, valid
// across each suspension.
asio::awaitable<void> run_ws_uplink(std::shared_ptr<WsSessionFlow> flow) {
    WsSessionIo& io = flow->io_;
    rt::RuntimeClock& clock = *io.clock;
    Step step = Step::go_on;
    for (;;) {
        // The deadline and its rank are read afresh on each turn, because the hooks called below
        // may have changed them.
        const std::optional<rt::Instant> due = flow->uplink_due();
        const bool timer_first = flow->uplink_timer_rank() == TimerRank::first;
        // The select is biased, so the earliest listed branch that is ready wins: cancellation
        // first, and control before audio. The deadline is listed twice under opposite conditions,
        // so one copy is armed at a time, either ahead of the queues (index 1) or behind them
        // (index 4).
        auto r = co_await rt::select(rt::biased, rt::on_cancel(io.token),
                                     rt::only_if(timer_first, rt::on_deadline(clock, due)),
                                     rt::only_if(io.control_open, rt::on_recv(io.control)),
                                     rt::only_if(io.audio_open, rt::on_recv(io.audio)),
                                     rt::only_if(!timer_first, rt::on_deadline(clock, due)));
        step = Step::go_on;
        switch (r.index()) {
            case 0: step = Step::leave; break;
            case 1:
            case 4: step = co_await flow->on_uplink_due(); break;
            case 2: {
                auto& item = std::get<2>(r);
                // An empty item means the queue has ended. Clearing the flag takes the branch out
                // of the next select, which would otherwise complete at once on every turn. The
                // flow still sees the empty item, so it can react to the end.
                io.control_open = item.has_value();
                step = co_await flow->on_control(std::move(item));
                break;
            }
            case 3: {
                auto& chunk = std::get<3>(r);
                io.audio_open = chunk.has_value();
                step = co_await flow->on_audio(std::move(chunk));
                break;
            }
        }
        if (step != Step::go_on) break;
    }

    // Cancelling before the last word lets the downlink learn of the end now, without waiting for
    // the timed writes below.
    if (flow->uplink_ends_session_first()) io.token.cancel();
    // After a failed write the connection is no longer trusted with the session's
    // finish: only the close message goes out.
    if (step != Step::failed) {
        auto last_word = flow->send_last_word();
        (void)co_await rt::timeout(clock, kWsLastWordLimit, std::move(last_word));
    }
    // The limit is passed to close and also put around the whole await, so the wait here is
    // bounded on the outside as well.
    auto close = io.writer.close(1000, flow->close_reason(), kWsCloseLimit);
    (void)co_await rt::timeout(clock, kWsCloseLimit, std::move(close));
    // The uplink's ends go with it, as a task's own would.
    [[maybe_unused]] auto writer = std::move(io.writer);
    io.audio.close();
    io.control.close();
    io.reports_tx.reset();
}

asio::awaitable<void> run_ws_downlink(std::shared_ptr<WsSessionFlow> flow) {
    WsSessionIo& io = flow->io_;
    rt::RuntimeClock& clock = *io.clock;
    while (!flow->downlink_done()) {
        const std::optional<rt::Instant> due = flow->downlink_due();
        // Reports come ahead of cancellation, so those already queued by the uplink are handled
        // before on_session_end runs. Incoming messages and the deadline come last.
        auto r = co_await rt::select(rt::biased, rt::only_if(io.reports_open, rt::on_recv(io.reports)),
                                     rt::on_cancel(io.token),
                                     rt::only_if(flow->downlink_watches_receiver(), rt::on_closed(io.events)),
                                     rt::on_recv(io.reader.queue()), rt::on_deadline(clock, due));
        Step step = Step::go_on;
        switch (r.index()) {
            case 0:
                if (auto& report = std::get<0>(r)) {
                    step = co_await flow->on_report(std::move(*report));
                } else {
                    io.reports_open = false;
                }
                break;
            case 1: step = co_await flow->on_session_end(); break;
            case 2: break;  // the receiver is gone: downlink_done() says so next
            case 3: step = co_await flow->on_incoming(std::move(std::get<3>(r))); break;
            case 4: step = co_await flow->on_downlink_due(); break;
        }
        // Only leave stops this loop, whereas the uplink stops on any step other than go_on.
        if (step == Step::leave) break;
    }
    // Runs whether the loop ended through downlink_done() or through leave, and before the reader
    // and the report queue are given up.
    co_await flow->finish_downlink();
    [[maybe_unused]] auto reader = std::move(io.reader);
    io.reports.close();
}

asio::awaitable<void> run_ws_session(std::shared_ptr<WsSessionFlow> flow, std::string provider) {
    // One strand for both halves: the flow's state needs no lock.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    rt::RuntimeClock& clock = *flow->io_.clock;
    // provider is passed on here by name and moved only in the last call, so this line has to stay
    // ahead of that move.
    rt::SessionTasks tasks(strand, flow->io_.token, provider);
    tasks.spawn(run_ws_uplink(flow));
    tasks.spawn(run_ws_downlink(flow));
    // Named, not temporaries in the co_await.
    rt::CancellationToken token = tasks.cancel();
    co_await rt::supervise_session_tasks(std::move(tasks.tasks()), std::move(token), std::move(provider), clock);
}

}  // namespace qx::providers
