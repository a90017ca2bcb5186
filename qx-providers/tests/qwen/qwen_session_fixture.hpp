#pragma once

// The fixture of the Qwen session tests: an io_context pumped by the test thread, a
// virtual clock for every limit and timer, the process's TLS trusting the test CA, and
// a scripted Qwen service on 127.0.0.1. The fake service runs on its own threads with
// real loopback sockets, so the test pumps the io_context until what it waits for has
// happened (bounded in real time only as a guard against a hang).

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
#include "qx/providers/provider_event.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/providers/qwen/qwen_provider.hpp"
#include "qx/providers/qwen/qwen_session_start.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/queue_drain.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::providers::qwen::testing {

namespace asio = boost::asio;

using qx::testing::Pending;
using StartResult = std::expected<ProviderSession, ProviderError>;

class QwenSessionTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    void SetUp() override { ASSERT_TRUE(net::use_process_tls_roots(qx::testing::TestCa::shared().root_pem())); }

    // Moves virtual time on in steps of `step`, letting loopback traffic through
    // between steps.
    void advance(rt::Duration total, rt::Duration step = std::chrono::milliseconds(100)) {
        for (rt::Duration done{0}; done < total; done += step) {
            clock.advance(ioc, step);
            pump_for(std::chrono::milliseconds(3));
        }
    }

    // Every event waiting in the queue now.
    static std::vector<ProviderEvent> drain(rt::MpscReceiver<ProviderEvent>& rx) { return qx::testing::drain_queue(rx); }

    // Collects events until a Closed arrives.
    std::vector<ProviderEvent> collect_until_closed(rt::MpscReceiver<ProviderEvent>& rx) {
        return qx::testing::collect_until(*this, rx, [](const std::vector<ProviderEvent>& seen) {
            return seen.back().is<ProviderEvent::Closed>();
        });
    }

    // Starts a session of `p`, with every limit on the virtual clock.
    std::shared_ptr<Pending<StartResult>> begin_start(std::shared_ptr<QwenProvider> p, ProviderSessionConfig c) {
        return start(start_qwen_session(std::move(p), std::move(c), {.clock = &clock}));
    }
    // Starts a session and waits for the outcome.
    StartResult open_session(std::shared_ptr<QwenProvider> p, ProviderSessionConfig c) {
        auto pending = begin_start(std::move(p), std::move(c));
        pump_until([&] { return pending->done; });
        if (pending->error) std::rethrow_exception(pending->error);
        return std::move(*pending->value);
    }

    rt::VirtualClock clock;
};

}  // namespace qx::providers::qwen::testing
