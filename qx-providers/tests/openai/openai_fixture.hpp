#pragma once

// The fixture of the OpenAI session tests: an io_context pumped by the test thread (see
// qx/testing/io_pump.hpp), a virtual clock for every limit and timer, the process's TLS
// trusting the test CA, and a scripted OpenAI service on 127.0.0.1.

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
#include "qx/testing/io_pump.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::providers::openai::testing {

namespace asio = boost::asio;
using Peer = qx::testing::FakeOpenAiPeer;
using Action = Peer::Action;
using ConnectResult = std::expected<ProviderSession, ProviderError>;

inline constexpr const char* kKey = "sk-test-5e1f0c9a7d";

using qx::testing::Pending;

class OpenAiSessionTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    void SetUp() override { ASSERT_TRUE(net::use_process_tls_roots(qx::testing::TestCa::shared().root_pem())); }

    static std::shared_ptr<const OpenAiProvider> provider(ProviderCredentials::Map creds) {
        return std::make_shared<OpenAiProvider>(ProviderCredentials(std::move(creds)), NetConfig{});
    }
    static std::shared_ptr<const OpenAiProvider> provider_for(const Peer& peer) {
        return provider({{"apiKey", kKey}, {"baseUrl", peer.base_url()}});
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

    rt::VirtualClock clock;
};

}  // namespace qx::providers::openai::testing
