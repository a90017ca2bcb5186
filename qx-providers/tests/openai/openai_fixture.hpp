#pragma once

// The fixture of the OpenAI session tests: an io_context pumped by the test thread, a
// virtual clock for every limit and timer, the process's TLS trusting the test CA, and
// a scripted OpenAI service on 127.0.0.1. The fake service runs on its own threads with
// real loopback sockets, so the test pumps the io_context until what it waits for has
// happened (bounded in real time only as a guard against a hang; nothing is timed by it).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/net/tls_client_config.hpp"
#include "qx/providers/openai/openai_connect.hpp"
#include "qx/providers/openai/openai_provider.hpp"
#include "qx/providers/provider_event.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_openai_peer.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::providers::openai::testing {

namespace asio = boost::asio;
using Peer = qx::testing::FakeOpenAiPeer;
using Action = Peer::Action;
using ConnectResult = std::expected<ProviderSession, ProviderError>;

inline constexpr const char* kKey = "sk-test-5e1f0c9a7d";

template <class T>
struct Pending {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

class OpenAiSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(net::use_process_tls_roots(qx::testing::TestCa::shared().root_pem())); }

    static std::shared_ptr<const OpenAiProvider> provider(ProviderCredentials::Map creds) {
        return std::make_shared<OpenAiProvider>(ProviderCredentials(std::move(creds)), NetConfig{});
    }
    static std::shared_ptr<const OpenAiProvider> provider_for(const Peer& peer) {
        return provider({{"apiKey", kKey}, {"baseUrl", peer.base_url()}});
    }

    template <class T>
    std::shared_ptr<Pending<T>> start(asio::awaitable<T> op) {
        auto p = std::make_shared<Pending<T>>();
        asio::co_spawn(ioc, wrap(std::move(op)), [p](std::exception_ptr e, std::optional<T> v) {
            p->error = e;
            p->value = std::move(v);
            p->done = true;
        });
        return p;
    }

    std::shared_ptr<Pending<ConnectResult>> start_connect(std::shared_ptr<const OpenAiProvider> p,
                                                          ProviderSessionConfig config = {}) {
        return start(connect_openai_session(std::move(p), std::move(config), {.clock = &clock}));
    }

    ConnectResult connect(std::shared_ptr<const OpenAiProvider> p, ProviderSessionConfig config = {}) {
        auto pending = start_connect(std::move(p), std::move(config));
        pump_until([&] { return pending->done; });
        if (pending->error) std::rethrow_exception(pending->error);
        return std::move(*pending->value);
    }

    // Runs the io_context until `pred` holds; fails the test after `limit` of real time.
    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "gave up waiting";
                return false;
            }
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Runs the io_context for a while of real time (lets loopback traffic settle).
    void pump_for(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(2));
        }
    }

    // Moves virtual time on by `d`, firing the timers due on the way.
    void advance(rt::Duration d) {
        clock.advance(ioc, d);
        pump_for(std::chrono::milliseconds(5));
    }

    // Every event waiting in the queue now.
    static std::vector<ProviderEvent> drain(rt::MpscReceiver<ProviderEvent>& rx) {
        std::vector<ProviderEvent> out;
        while (auto e = rx.try_recv()) out.push_back(std::move(*e));
        return out;
    }

    // Collects events until `pred` holds for the events collected so far.
    std::vector<ProviderEvent> collect_until(rt::MpscReceiver<ProviderEvent>& rx,
                                             const std::function<bool(const std::vector<ProviderEvent>&)>& pred) {
        std::vector<ProviderEvent> out;
        pump_until([&] {
            for (auto& e : drain(rx)) out.push_back(std::move(e));
            return pred(out);
        });
        return out;
    }

    std::vector<ProviderEvent> collect_until_closed(rt::MpscReceiver<ProviderEvent>& rx) {
        return collect_until(rx, [](const auto& evs) { return !evs.empty() && evs.back().template is<ProviderEvent::Closed>(); });
    }

    asio::io_context ioc;
    rt::VirtualClock clock;

private:
    template <class T>
    static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> op) {
        co_return std::optional<T>(co_await std::move(op));
    }
};

}  // namespace qx::providers::openai::testing
