#pragma once

// The fixture of the Gemini tests: an io_context pumped by the test thread, a virtual
// clock for every limit and timer, and a scripted Gemini service on 127.0.0.1.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qx/providers/gemini/gemini_connect.hpp"
#include "qx/providers/gemini/gemini_provider.hpp"
#include "qx/providers/provider_event.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_gemini_peer.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/queue_drain.hpp"

namespace qx::providers::gemini::testing {

using Peer = qx::testing::FakeGeminiPeer;
using Action = Peer::Action;
using ConnectResult = std::expected<ProviderSession, ProviderError>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kKey = "AIza test+key";

class GeminiTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    static std::shared_ptr<const GeminiProvider> provider(ProviderCredentials::Map creds, NetConfig net = {}) {
        return std::make_shared<GeminiProvider>(ProviderCredentials(std::move(creds)), std::move(net));
    }
    static std::shared_ptr<const GeminiProvider> provider_for(const Peer& peer) {
        return provider({{"apiKey", kKey}, {"baseUrl", peer.url()}});
    }

    std::shared_ptr<qx::testing::Pending<ConnectResult>> start_connect(std::shared_ptr<const GeminiProvider> p,
                                                                       ProviderSessionConfig config = {}) {
        return start(connect_gemini_session(std::move(p), std::move(config), {.clock = &clock}));
    }

    ConnectResult connect(std::shared_ptr<const GeminiProvider> p, ProviderSessionConfig config = {}) {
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
    static std::vector<ProviderEvent> drain(rt::MpscReceiver<ProviderEvent>& rx) { return qx::testing::drain_queue(rx); }

    // Collects events until `pred` holds for the events collected so far.
    std::vector<ProviderEvent> collect_until(rt::MpscReceiver<ProviderEvent>& rx,
                                             const std::function<bool(const std::vector<ProviderEvent>&)>& pred) {
        return qx::testing::collect_until(*this, rx, pred);
    }

    std::vector<ProviderEvent> collect_until_closed(rt::MpscReceiver<ProviderEvent>& rx) {
        return collect_until(rx, [](const auto& evs) { return !evs.empty() && evs.back().template is<ProviderEvent::Closed>(); });
    }

    rt::VirtualClock clock;
};

// `n` bytes of a recognisable pattern (never zero), starting at `from`.
inline Bytes pattern(std::size_t n, std::size_t from = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(1 + (from + i) % 251);
    return b;
}

}  // namespace qx::providers::gemini::testing
