#pragma once

#include <optional>

#include "qx/net/tls_client_config.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::net {

// What a connect runs on besides its request: the clock of its deadline and of the
// connection's timers, and the TLS configuration.
struct ConnectOptions {
    // nullptr: rt::steady_runtime_clock().
    rt::RuntimeClock* clock = nullptr;
    // Absent: the process's configuration, tls_client_config().
    std::optional<TlsClientConfig::Result> tls;
};

}  // namespace qx::net
