// The WebSocket session frame against a scripted service on 127.0.0.1, with a flow that
// records what the frame hands it: the order of the uplink's waits, queues that close,
// and how the uplink's leaving reaches the service and the downlink.

#include "qx/providers/ws_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "qx/net/connect_qwen_websocket.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_ws_server.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qx::testing::FakeWsServer;
using qx::testing::WsPeer;
using qx::testing::WsPeerMessage;

// Accepts and reads until the client's close, which the peer answers.
void until_closed(WsPeer& peer) {
    peer.accept();
    while (auto m = peer.read()) {
        if (m->kind == WsPeerMessage::Kind::close) return;
    }
}

asio::awaitable<bool> ran(std::shared_ptr<WsSessionFlow> flow) {
    co_await run_ws_session(std::move(flow), "test");
    co_return true;
}

// Records every hook call as a word. The uplink leaves at its `leave_at`-th call; the
// downlink at the session's end or at any message.
class RecordingFlow final : public WsSessionFlow {
public:
    RecordingFlow(WsSessionIo io, TimerRank rank, std::size_t leave_at, Step leave_with = Step::leave)
        : WsSessionFlow(std::move(io)), rank_(rank), leave_at_(leave_at), leave_with_(leave_with),
          due_(io_.clock->now()) {}

    std::vector<std::string> calls;
    std::size_t last_words = 0;
    bool finished = false;

    std::optional<rt::Instant> uplink_due() const override { return due_; }
    TimerRank uplink_timer_rank() const override { return rank_; }
    bool uplink_ends_session_first() const override { return true; }
    std::string close_reason() const override { return "flow done"; }
    asio::awaitable<void> send_last_word() override {
        ++last_words;
        co_return;
    }

    asio::awaitable<Step> on_uplink_due() override {
        due_.reset();  // once
        co_return uplink_call("due");
    }
    asio::awaitable<Step> on_control(std::optional<ProviderControl> item) override {
        co_return uplink_call(item ? "control" : "control closed");
    }
    asio::awaitable<Step> on_audio(std::optional<PcmChunk> chunk) override {
        co_return uplink_call(chunk ? "audio" : "audio closed");
    }
    asio::awaitable<Step> on_session_end() override {
        calls.emplace_back("session end");
        co_return Step::leave;
    }
    asio::awaitable<Step> on_incoming(std::optional<net::WsIncoming> /*item*/) override {
        calls.emplace_back("incoming");
        co_return Step::leave;
    }
    asio::awaitable<void> finish_downlink() override {
        finished = true;
        co_return;
    }

private:
    Step uplink_call(std::string word) {
        calls.push_back(std::move(word));
        return calls.size() >= leave_at_ ? leave_with_ : Step::go_on;
    }

    TimerRank rank_;
    std::size_t leave_at_;
    Step leave_with_;
    std::optional<rt::Instant> due_;  // due at the start, once
};

class WsSessionFrame : public ::testing::Test, protected qx::testing::IoPump {
protected:
    void SetUp() override { ASSERT_TRUE(net::use_process_tls_roots(qx::testing::TestCa::shared().root_pem())); }

    // Connects to `server`, queues `audio_chunks` chunks of audio (then closes the
    // audio and control queues when asked), and runs the frame with a recording flow
    // until both halves have ended.
    std::shared_ptr<RecordingFlow> run_flow(FakeWsServer& server, TimerRank rank, std::size_t leave_at,
                                            std::size_t audio_chunks, bool close_queues,
                                            Step leave_with = Step::leave) {
        auto conn = run(net::connect_qwen_websocket(10s, server.url(), {}, std::nullopt, {.clock = &clock}));
        EXPECT_TRUE(conn.has_value());
        auto [audio_tx, audio_rx] = audio_queue();
        auto [events_tx, events_rx] = event_queue();
        auto [control_tx, control_rx] = control_queue();
        for (std::size_t i = 0; i < audio_chunks; ++i) EXPECT_TRUE(audio_tx.try_send(PcmChunk(640, 0)).has_value());
        if (close_queues) {
            audio_tx.reset();
            control_tx.reset();
        }
        WsSessionIo io(std::move(*conn), std::move(audio_rx), std::move(control_rx), std::move(events_tx), clock);
        auto flow = std::make_shared<RecordingFlow>(std::move(io), rank, leave_at, leave_with);
        std::shared_ptr<WsSessionFlow> frame_flow = flow;
        auto done = start(ran(std::move(frame_flow)));
        pump_until([&] { return done->done; });
        if (done->error) std::rethrow_exception(done->error);
        return flow;
    }

    rt::VirtualClock clock;
};

TEST_F(WsSessionFrame, TheTimerRanksFirstOrLastAmongTheUplinksWaits) {
    struct Case {
        TimerRank rank;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        // Waiting audio never holds back a timer that ranks first...
        {TimerRank::first, {"due", "audio", "audio", "session end"}},
        // ...and always goes before one that ranks last.
        {TimerRank::last, {"audio", "audio", "due", "session end"}},
    };
    for (const auto& c : cases) {
        FakeWsServer server(until_closed);
        auto flow = run_flow(server, c.rank, 3, 2, false);
        EXPECT_EQ(flow->calls, c.calls) << (c.rank == TimerRank::first ? "first" : "last");
        EXPECT_TRUE(flow->finished);
    }
}

TEST_F(WsSessionFrame, AClosedQueueIsHandedOverOnceAndTheLeavingUplinkClosesWithTheFlowsReason) {
    FakeWsServer server(until_closed);
    auto flow = run_flow(server, TimerRank::last, 4, 1, true);
    // Control before audio, each queue's end once, the timer when nothing waits; the
    // uplink ends the session before its close, so the downlink sees the session's end.
    EXPECT_EQ(flow->calls,
              (std::vector<std::string>{"control closed", "audio", "audio closed", "due", "session end"}));
    ASSERT_TRUE(server.wait_until([](const FakeWsServer& s) {
        const auto r = s.received();
        return !r.empty() && r.back().kind == WsPeerMessage::Kind::close;
    }));
    const auto last = server.received().back();
    EXPECT_EQ(last.code, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(last.reason, "flow done");
}

TEST_F(WsSessionFrame, AnUplinkThatLeavesOnAFailedWriteSendsOnlyTheCloseMessage) {
    struct Case {
        Step leave_with;
        std::size_t last_words;
    };
    // Any other leaving lets the flow write its last word first.
    const Case cases[] = {{Step::leave, 1}, {Step::failed, 0}};
    for (const auto& c : cases) {
        FakeWsServer server(until_closed);
        auto flow = run_flow(server, TimerRank::last, 1, 1, false, c.leave_with);
        EXPECT_EQ(flow->last_words, c.last_words) << static_cast<int>(c.leave_with);
        ASSERT_TRUE(server.wait_until([](const FakeWsServer& s) {
            const auto r = s.received();
            return !r.empty() && r.back().kind == WsPeerMessage::Kind::close;
        }));
        EXPECT_EQ(server.received().back().code, std::optional<std::uint16_t>(1000));
    }
}

}  // namespace
}  // namespace qx::providers
