// The connection's keep-alive: pings on the connection's clock, and a peer that stops
// answering them ends the connection with an error its consumer sees; and the limit on
// the size of a message.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.hpp"
#include "qx/net/ws_connector.hpp"
#include "qx/testing/fake_ws_server.hpp"

namespace qx::net {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeWsServer;
using qx::testing::WsPeer;

class WsKeepAlive : public testing::NetTest {
protected:
    WsConnection connect(const FakeWsServer& server) {
        auto req = WsRequest::from_url(server.url("/"));
        EXPECT_TRUE(req.has_value());
        auto conn = run(connect_ws(std::move(*req), std::nullopt, {.connect = options()}));
        EXPECT_TRUE(conn.has_value());
        return std::move(*conn);
    }
    // Moves the clock on in steps of 500 ms, giving the loopback peer real time to
    // answer after each.
    void advance(rt::Duration d) {
        for (rt::Duration done{}; done < d; done += 500ms) {
            clock.advance(ioc, std::min<rt::Duration>(500ms, d - done));
            pump_for(10ms);
        }
    }
};

TEST_F(WsKeepAlive, APeerThatStopsAnsweringEndsTheConnection) {
    // The peer reads nothing after the upgrade, so no ping is answered.
    FakeWsServer server([](WsPeer& p) {
        p.accept();
        p.stay_silent();
    });
    auto conn = connect(server);
    auto& queue = conn.reader().queue();
    // The first ping falls due after 5 s; the connection is given up 10 s later.
    advance(14500ms);
    EXPECT_FALSE(queue.try_recv().has_value());
    advance(500ms);
    std::optional<WsIncoming> item;
    ASSERT_TRUE(pump_until([&] {
        if (auto r = queue.try_recv()) item = std::move(*r);
        return item.has_value();
    }));
    ASSERT_FALSE(item->has_value());
    EXPECT_EQ(item->error().kind, WsError::Kind::io);
    EXPECT_EQ(item->error().text(), "connection lost: no answer to ping within 10 s");
}

TEST_F(WsKeepAlive, APeerThatAnswersLateButWithinTheLimitKeepsTheConnection) {
    // The peer reads (and so answers pings) only once the test lets it.
    std::atomic<bool> answer{false};
    FakeWsServer server([&](WsPeer& p) {
        p.accept();
        while (!answer) std::this_thread::sleep_for(5ms);
        while (p.read()) {
        }
    });
    auto conn = connect(server);
    auto& queue = conn.reader().queue();
    advance(12s);  // a ping is out since 5 s
    answer = true;
    pump_for(200ms);  // the peer reads the ping and answers it
    advance(60s);
    // Still open, and the keep-alive's pongs are not handed to the consumer.
    EXPECT_FALSE(queue.try_recv().has_value());
    auto sent = run(conn.writer().send_text("still here"));
    EXPECT_TRUE(sent.has_value());
    EXPECT_TRUE(server.wait_until([](const FakeWsServer& s) { return s.received().size() == 1; }));
}

// A protocol with pings of its own (payload and pace fixed): while the user pings, the
// keep-alive sends none; once the user stops, the keep-alive's come again.
TEST_F(WsKeepAlive, TheUsersOwnPingsStandInForTheKeepAlives) {
    FakeWsServer server([](WsPeer& p) {
        p.accept();
        while (p.read()) {
        }
    });
    auto conn = connect(server);
    for (int i = 0; i < 10; ++i) {  // one every 2 s for 20 s
        EXPECT_TRUE(run(conn.writer().send_ping("user")).has_value());
        advance(2s);
    }
    ASSERT_TRUE(server.wait_until([](const FakeWsServer& s) { return s.pings().size() == 10; }));
    EXPECT_EQ(server.pings(), std::vector<std::string>(10, "user"));
    advance(10s);  // no ping from the user for longer than the keep-alive's 5 s
    ASSERT_TRUE(server.wait_until([](const FakeWsServer& s) { return s.pings().size() > 10; }));
    EXPECT_EQ(server.pings().back(), "qx-keepalive");
    // The pongs answered every ping: the connection is still open.
    EXPECT_TRUE(run(conn.writer().send_text("still here")).has_value());
}

// A user that pings every 2 s at a peer that answers none of them: the
// user's pings hold the keep-alive's back, yet the connection is still given up.
TEST_F(WsKeepAlive, UnansweredUserPingsStillEndTheConnection) {
    FakeWsServer server([](WsPeer& p) {
        p.accept();
        p.stay_silent();
    });
    auto conn = connect(server);
    auto& queue = conn.reader().queue();
    std::optional<WsIncoming> item;
    for (int i = 0; i < 9 && !item; ++i) {  // 18 s of user pings
        (void)run(conn.writer().send_ping("user"));
        advance(2s);
        if (auto r = queue.try_recv()) item = std::move(*r);
    }
    ASSERT_TRUE(item.has_value());
    ASSERT_FALSE(item->has_value());
    EXPECT_EQ(item->error().text(), "connection lost: no answer to ping within 10 s");
}

// A message far beyond what any provider's protocol sends ends the connection instead
// of being read into memory.
TEST_F(WsKeepAlive, AnOversizeMessageEndsTheConnection) {
    FakeWsServer server([](WsPeer& p) {
        p.accept();
        p.send_text(std::string(5u << 20, 'a'));
        for (auto m = p.read(); m && m->kind != qx::testing::WsPeerMessage::Kind::close; m = p.read()) {
        }
    });
    std::optional<WsIncoming> item;
    {
        auto conn = connect(server);
        pump_until([&] {
            if (auto r = conn.reader().queue().try_recv()) item = std::move(*r);
            return item.has_value();
        });
    }
    pump_for(50ms);  // the connection's end reaches the socket, and the peer's script ends
    ASSERT_TRUE(item.has_value());
    ASSERT_FALSE(item->has_value()) << "a 5 MB message was read";
    EXPECT_EQ(item->error().kind, WsError::Kind::protocol);
}

}  // namespace
}  // namespace qx::net
