#pragma once

// The TLS client configuration every secure connection of the process shares: peer
// verification on, the system's trusted roots (or, for tests, roots given as PEM),
// TLS 1.2 or later, no client certificate. Connections add the server name (SNI) and
// the host-name check themselves, per connection.
//
// The process's configuration is built once, on first use, and then shared; a failed
// build is kept and reported to every later user, never retried:
//
//     const auto& tls = qx::net::tls_client_config();
//     if (!tls) return fail(tls.error());     // "tls setup: ..."
//     use((*tls)->native());

#include <expected>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace qx::net {

class TlsClientConfig {
public:
    // The outcome of a build: the shared configuration or the failure text
    // "tls setup: {reason}".
    using Result = std::expected<std::shared_ptr<const TlsClientConfig>, std::string>;

    // Builds a configuration that trusts the system's roots, or only the roots in
    // `root_pem` when it is not empty.
    [[nodiscard]] static Result build(const std::string& root_pem = {});

    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    // The OpenSSL context behind it, for creating TLS streams. The context is not
    // changed after the build, so streams on several threads may share it.
    [[nodiscard]] boost::asio::ssl::context& native() const;

private:
    TlsClientConfig();
    std::unique_ptr<boost::asio::ssl::context> ctx_;
};

// The process's configuration: built on first use under a one-time initialiser
// (concurrent first users wait for the one build), then the same result for ever.
[[nodiscard]] const TlsClientConfig::Result& tls_client_config();

// Makes the process's configuration trust only the roots in `root_pem` (tests use the
// test CA). Takes effect only before the first use of tls_client_config(); returns
// whether the process's configuration trusts exactly these roots.
bool use_process_tls_roots(const std::string& root_pem);

}  // namespace qx::net
